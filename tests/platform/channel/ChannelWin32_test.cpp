// ChannelWin32_test.cpp - the driver channel on the real kernel32 and user32 calls.
// On a machine without the driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Dravik.h"
#include "DravikUnit.h"
#include "FakeDriver.h"
#include "platform/channel/DeviceIo.h"

namespace {

const std::string First = "\\\\.\\DRAVIK.VXD";
const std::string Second = "\\\\.\\DRAVIK";

// Passes every operation on to the system's table and records what went in and came out, so
// that the real calls are made and can still be checked.
struct TRecord {
  struct TOpen {
    std::string Name;
    std::uint32_t Access, ShareMode, Disposition, Flags;
    Platform::THandle Result;
  };
  struct TRequest {
    Platform::THandle Handle;
    std::uint32_t Code;
    bool Result;
  };
  struct TMessage {
    std::uint32_t Owner;
    std::string Text, Caption;
    std::uint32_t Type;
  };
  std::vector<TOpen> Opens;
  std::vector<TRequest> Requests;
  std::vector<Platform::THandle> Closes;
  std::vector<TMessage> Messages;
};

TRecord* Record = nullptr;

Platform::THandle RecordCreateFile(const char* name, std::uint32_t access, std::uint32_t shareMode,
                                   std::uint32_t disposition, std::uint32_t flags) {
  const Platform::THandle result = Platform::SystemDeviceOps().CreateFile(name, access, shareMode, disposition, flags);
  Record->Opens.push_back({name, access, shareMode, disposition, flags, result});
  return result;
}

bool RecordDeviceIoControl(Platform::THandle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                           std::uint32_t outSize, std::uint32_t* returned) {
  const bool result = Platform::SystemDeviceOps().DeviceIoControl(handle, code, in, inSize, out, outSize, returned);
  Record->Requests.push_back({handle, code, result});
  return result;
}

bool RecordCloseHandle(Platform::THandle handle) {
  Record->Closes.push_back(handle);
  return Platform::SystemDeviceOps().CloseHandle(handle);
}

int RecordMessageBox(std::uint32_t owner, const char* text, const char* caption, std::uint32_t type) {
  const int result = Platform::SystemDeviceOps().MessageBox(owner, text, caption, type);
  Record->Messages.push_back({owner, text, caption, type});
  return result;
}

constexpr Platform::TDeviceOps RecordOps{RecordCreateFile, RecordDeviceIoControl, RecordCloseHandle,
                                         RecordMessageBox};

class Win32Channel : public ::testing::Test {
protected:
  void SetUp() override {
    Testing::ResetDriverVariables();
    Record = &Calls;
    FPrevious = Platform::ReplaceDeviceOps(&RecordOps);
  }
  void TearDown() override {
    Platform::ReplaceDeviceOps(FPrevious);
    Record = nullptr;
    Testing::ResetDriverVariables();
  }

  // True when one of the driver's names opens here: then this is not a machine without it.
  static bool DriverInstalled() {
    for (const std::string& name : {First, Second}) {
      const Platform::THandle handle = Platform::SystemDeviceOps().CreateFile(
          name.c_str(), Platform::GenericRead, 0, 0, Platform::FileFlagDeleteOnClose);
      if (handle != Platform::InvalidHandle) {
        Platform::SystemDeviceOps().CloseHandle(handle);
        return true;
      }
    }
    return false;
  }

  TRecord Calls;

private:
  const Platform::TDeviceOps* FPrevious = nullptr;
};

TEST_F(Win32Channel, WithoutTheDriverTheLoadReportsOnceAndGoesOn) {
  if (DriverInstalled()) GTEST_SKIP() << "the driver is installed on this machine";

  // The message box has no display to wait for here: it returns at once, and so does the load.
  Dravik::InitializeUnit();

  ASSERT_EQ(Calls.Opens.size(), 2u);
  const std::string names[] = {First, Second};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    const TRecord::TOpen& open = Calls.Opens[i];
    EXPECT_EQ(open.Name, names[i]);
    EXPECT_EQ(open.Access, 0x80000000u);
    EXPECT_EQ(open.ShareMode, 0u);
    EXPECT_EQ(open.Disposition, 0u);
    EXPECT_EQ(open.Flags, 0x04000000u);
    EXPECT_EQ(open.Result, 0xFFFFFFFFu) << "CreateFileA gives INVALID_HANDLE_VALUE as the invalid-handle value";
  }
  ASSERT_EQ(Calls.Messages.size(), 1u);
  EXPECT_EQ(Calls.Messages[0].Owner, 0u);
  EXPECT_EQ(Calls.Messages[0].Text, "Could not open DRAVIK.VXD");
  EXPECT_EQ(Calls.Messages[0].Caption, "");
  EXPECT_EQ(Calls.Messages[0].Type, 0u);
  EXPECT_TRUE(Calls.Requests.empty()) << "no attach without a driver";
  EXPECT_EQ(RTD, nullptr);
  EXPECT_EQ(hDravikVxd, 0xFFFFFFFFu);

  Dravik::FinalizeUnit();
  EXPECT_TRUE(Calls.Closes.empty()) << "the invalid handle is never closed";
  EXPECT_EQ(Calls.Messages.size(), 1u);
}

TEST_F(Win32Channel, CommandRequestsOnTheInvalidHandleFailAndReadAsZero) {
  if (DriverInstalled()) GTEST_SKIP() << "the driver is installed on this machine";
  Dravik::InitializeUnit();
  ASSERT_EQ(hDravikVxd, 0xFFFFFFFFu);

  // INVALID_HANDLE_VALUE is also the pseudo-handle of the current process, so the real
  // DeviceIoControl gets a handle that names something. It must still fail without writing
  // the reply, and the cleared output buffer then reads as status 0 and no block.
  struct TCase {
    const char* Name;
    std::int32_t (*Call)();
    std::uint32_t Code;
  };
  const TCase cases[] = {
      {"activate", [] { return DravikActivate(); }, 2},
      {"enable true", [] { return DravikEnable(true); }, 3},
      {"enable false", [] { return DravikEnable(false); }, 3},
      {"update", [] { return DravikUpdate(); }, 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Calls.Requests.clear();
    EXPECT_EQ(c.Call(), 0);
    EXPECT_EQ(RTD, nullptr);
    ASSERT_EQ(Calls.Requests.size(), 1u);
    EXPECT_EQ(Calls.Requests[0].Handle, 0xFFFFFFFFu);
    EXPECT_EQ(Calls.Requests[0].Code, c.Code);
    EXPECT_FALSE(Calls.Requests[0].Result);
  }
  SetCallBack(0x12345678u);
  EXPECT_EQ(RTD, nullptr);

  Dravik::FinalizeUnit();
  EXPECT_TRUE(Calls.Closes.empty());
}

TEST_F(Win32Channel, NestedLoadsTryTheDriverAndReportOnce) {
  if (DriverInstalled()) GTEST_SKIP() << "the driver is installed on this machine";
  Dravik::InitializeUnit();
  Dravik::InitializeUnit();
  EXPECT_EQ(Calls.Opens.size(), 2u);
  EXPECT_EQ(Calls.Messages.size(), 1u);
  Dravik::FinalizeUnit();
  Dravik::FinalizeUnit();
  EXPECT_TRUE(Calls.Closes.empty());
}

}  // namespace
