// Registry_test.cpp - the registry class TRegistry on this target's registry.
// That is the file on POSIX, the system's on Windows.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vcl/Registry.h"

namespace {

using Platform::TRootKey;
using Vcl::TRegistry;

// A key of its own, so that a run on a real registry touches nothing else.
const std::string TestKey = "SOFTWARE\\Corvane\\RegistryTest";

// The key is removed both before and after each test, so keys left by a run that broke off cannot
// change the next one. On Windows the tests need the right to write under HKEY_LOCAL_MACHINE.
class Registry : public ::testing::Test {
protected:
  void SetUp() override { RemoveTestKey(); }
  void TearDown() override { RemoveTestKey(); }

  static void RemoveTestKey() {
    TRegistry registry;
    registry.SetRootKey(TRootKey::LocalMachine);
    // The subkey goes first because DeleteKey refuses a key that still has one. The results are
    // ignored, since on most calls one or both keys do not exist.
    registry.DeleteKey(TestKey + "\\Sub");
    registry.DeleteKey(TestKey);
  }

  // Opens the test key under HKEY_LOCAL_MACHINE, creating it.
  static void Open(TRegistry& registry) {
    // The root comes before OpenKey: a new object starts at the current user's root, and changing
    // the root closes an open key.
    registry.SetRootKey(TRootKey::LocalMachine);
    ASSERT_TRUE(registry.OpenKey(TestKey, true));
  }

  // Stores a value of any type straight through the platform's operations.
  static void PutRaw(const std::string& name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
    // WriteBinaryData stores binary values only, so the other types need this way round. The
    // TRegistry object is here to create the key, and the value is then written through a separate
    // handle.
    TRegistry registry;
    registry.SetRootKey(TRootKey::LocalMachine);
    ASSERT_TRUE(registry.OpenKey(TestKey, true));
    Platform::TKeyHandle key = 0;
    ASSERT_TRUE(Platform::RegistryOps().OpenKey(TRootKey::LocalMachine, TestKey.c_str(), false, &key));
    EXPECT_TRUE(Platform::RegistryOps().SetValue(key, name.c_str(), type, data.data(),
                                                 static_cast<std::uint32_t>(data.size())));
    // The raw handle is a plain value that nothing closes by itself, so it is closed here.
    EXPECT_TRUE(Platform::RegistryOps().CloseKey(key));
  }
};

TEST_F(Registry, ANewObjectHasNoKeyOpenAndTheCurrentUserRoot) {
  TRegistry registry;
  EXPECT_EQ(registry.GetRootKey(), TRootKey::CurrentUser);
  EXPECT_FALSE(registry.HasCurrentKey());
  EXPECT_EQ(registry.GetCurrentPath(), "");
  // The sevens show whether a read without an open key touches the buffer.
  unsigned char buffer[2] = {7, 7};
  EXPECT_EQ(registry.ReadBinaryData("x", buffer, 2), 0);
  EXPECT_FALSE(registry.WriteBinaryData("x", buffer, 2));
  EXPECT_EQ(buffer[0], 7);
  Vcl::TRegDataInfo info;
  EXPECT_FALSE(registry.GetDataInfo("x", info));
}

TEST_F(Registry, OpenKeyCreatesOnlyWhenAllowed) {
  TRegistry registry;
  registry.SetRootKey(TRootKey::LocalMachine);
  // SetUp has removed the key, so opening it without leave to create must fail.
  EXPECT_FALSE(registry.OpenKey(TestKey, false));
  EXPECT_FALSE(registry.HasCurrentKey());
  EXPECT_TRUE(registry.OpenKey(TestKey, true));
  EXPECT_EQ(registry.GetCurrentPath(), TestKey);
  registry.CloseKey();
  EXPECT_FALSE(registry.HasCurrentKey());

  TRegistry again;
  again.SetRootKey(TRootKey::LocalMachine);
  // A second object finds the key without creating it, so the key is in the registry itself and
  // did not vanish when the first object closed it.
  EXPECT_TRUE(again.OpenKey(TestKey, false));
  // Its parent exists too, made with it.
  EXPECT_TRUE(again.OpenKey("\\SOFTWARE\\Corvane", false));
}

TEST_F(Registry, RelativeAndAbsolutePaths) {
  TRegistry registry;
  Open(registry);
  // A path without a leading backslash continues from the open key; one with it starts at the
  // root. GetCurrentPath leaves that backslash out.
  ASSERT_TRUE(registry.OpenKey("Sub", true));
  EXPECT_EQ(registry.GetCurrentPath(), TestKey + "\\Sub");
  ASSERT_TRUE(registry.OpenKey("\\" + TestKey, false));
  EXPECT_EQ(registry.GetCurrentPath(), TestKey);
  // Changing the root closes the key.
  registry.SetRootKey(TRootKey::CurrentUser);
  EXPECT_FALSE(registry.HasCurrentKey());
}

TEST_F(Registry, BinaryValuesAreKeptAcrossObjects) {
  // The zeros in the middle and the 9 at the end show that the data is taken by its length and
  // does not stop at a zero byte.
  const std::array<unsigned char, 16> row = {0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  {
    TRegistry registry;
    Open(registry);
    EXPECT_TRUE(registry.WriteBinaryData("DACrange1", row.data(), 16));
    // An empty value needs no data, so a null pointer goes with size 0. It exists afterwards with
    // size 0, whereas a missing value gives -1.
    EXPECT_TRUE(registry.WriteBinaryData("Empty", nullptr, 0));
    // Its own writes are visible before the key is closed.
    Vcl::TRegDataInfo info;
    ASSERT_TRUE(registry.GetDataInfo("DACrange1", info));
    EXPECT_EQ(info.RegData, Vcl::rdBinary);
    EXPECT_EQ(info.DataSize, 16);
  }
  TRegistry registry;
  Open(registry);
  std::array<unsigned char, 16> read{};
  EXPECT_EQ(registry.ReadBinaryData("dacrange1", read.data(), 16), 16);  // names ignore case
  EXPECT_EQ(read, row);
  EXPECT_EQ(registry.GetDataSize("Empty"), 0);
  EXPECT_TRUE(registry.ValueExists("Empty"));
  EXPECT_FALSE(registry.ValueExists("Missing"));
  EXPECT_EQ(registry.GetDataSize("Missing"), -1);
}

TEST_F(Registry, ReadBinaryDataTakesWhatFitsAndRefusesTheRest) {
  PutRaw("Two", Platform::RegBinary, {0x34, 0x12});
  PutRaw("Dword", Platform::RegDword, {1, 0, 0, 0});
  PutRaw("String", Platform::RegSz, {'a', 0});
  PutRaw("Expand", Platform::RegExpandSz, {'a', 0});
  PutRaw("Other", Platform::RegMultiSz, {'a', 0, 0});
  struct TCase {
    const char* Name;
    int BufSize;
    int Expected;
    Vcl::TRegDataType Kind;
    bool Copied;
  };
  // A result of -1 means refused, by size or by type, and 0 means that there is no such value. The
  // number is refused although its four bytes would fit, so the type matters as well as the room.
  const TCase cases[] = {
      {"Two", 2, 2, Vcl::rdBinary, true},
      {"Two", 4, 2, Vcl::rdBinary, true},     // a smaller value fills the front
      {"Two", 1, -1, Vcl::rdBinary, false},   // a larger one is refused whole
      {"Dword", 4, -1, Vcl::rdInteger, false},
      {"String", 2, -1, Vcl::rdString, false},
      {"Expand", 2, -1, Vcl::rdExpandString, false},
      {"Other", 4, 3, Vcl::rdUnknown, true},  // the class library reads unknown kinds as binary
      {"Missing", 4, 0, Vcl::rdUnknown, false},
  };
  TRegistry registry;
  Open(registry);
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " into " + std::to_string(c.BufSize));
    // No stored value begins with 0xEE, so a changed first byte proves a copy, and four unchanged
    // bytes prove that a refused read wrote nothing, not even a part.
    std::array<unsigned char, 4> buffer = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(registry.ReadBinaryData(c.Name, buffer.data(), c.BufSize), c.Expected);
    Vcl::TRegDataInfo info;
    registry.GetDataInfo(c.Name, info);
    EXPECT_EQ(info.RegData, c.Kind);
    if (c.Copied) {
      EXPECT_NE(buffer[0], 0xEE);
    } else {
      EXPECT_EQ(buffer, (std::array<unsigned char, 4>{0xEE, 0xEE, 0xEE, 0xEE}));
    }
  }
}

TEST_F(Registry, AWriteReplacesAValueOfAnyTypeAndSize) {
  // The old value is a string of five bytes, so the write of two bytes has to replace type and
  // size and not just overwrite the front.
  PutRaw("Value", Platform::RegSz, {'l', 'o', 'n', 'g', 0});
  {
    TRegistry registry;
    Open(registry);
    const unsigned char word[2] = {0x34, 0x12};
    EXPECT_TRUE(registry.WriteBinaryData("Value", word, 2));
  }
  TRegistry registry;
  Open(registry);
  Vcl::TRegDataInfo info;
  ASSERT_TRUE(registry.GetDataInfo("Value", info));
  EXPECT_EQ(info.RegData, Vcl::rdBinary);
  EXPECT_EQ(info.DataSize, 2);
}

TEST_F(Registry, DeleteValueAndDeleteKey) {
  {
    TRegistry registry;
    Open(registry);
    const unsigned char byte = 1;
    registry.WriteBinaryData("Gone", &byte, 1);
    // This leaves the subkey in place for the deletion test below. The block ends here so that the
    // object holding it open is gone by then.
    ASSERT_TRUE(registry.OpenKey("Sub", true));
  }
  TRegistry registry;
  Open(registry);
  EXPECT_TRUE(registry.DeleteValue("Gone"));
  EXPECT_FALSE(registry.ValueExists("Gone"));
  // Deleting a value that is no longer there reports false, so the result tells whether something
  // was removed.
  EXPECT_FALSE(registry.DeleteValue("Gone"));
  // The key is closed first so that this object does not hold open what it is about to delete.
  registry.CloseKey();

  registry.SetRootKey(TRootKey::LocalMachine);
  // DeleteKey does not remove a whole tree; a key has to be emptied of subkeys from the bottom up.
  EXPECT_FALSE(registry.DeleteKey(TestKey));  // it has a subkey
  EXPECT_TRUE(registry.DeleteKey(TestKey + "\\Sub"));
  EXPECT_TRUE(registry.DeleteKey(TestKey));
  EXPECT_FALSE(registry.OpenKey(TestKey, false));
}

}  // namespace
