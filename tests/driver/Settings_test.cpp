// Settings_test.cpp - the card settings store.
// The start-up load and DravikSaveRegistry on this target's registry.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "BlockAccess.h"
#include "Dravik.h"
#include "DravikUnit.h"
#include "FakeDriver.h"
#include "PrivateRegistry.h"
#include "RegistryRecorder.h"
#include "vcl/Registry.h"
#if !defined(_WIN32)
#include "platform/registry/RegEdit4.h"
#endif

namespace {

using Platform::TRootKey;
using TBytes = std::vector<std::uint8_t>;
using TRanges = std::array<std::array<std::uint8_t, 16>, 4>;
using TOutputs = std::array<std::uint16_t, 4>;

// Checks how the range rows and output words of four cards pass between the driver's globals and
// one registry key. The fixture resets the globals and deletes the key around each test. A test
// then seeds the key with Put or fills DACRanges and DefOutput, calls Dravik::LoadSettings or
// DravikSaveRegistry, and compares the globals, the stored bytes or the calls that
// TRegistryRecorder saw. Off Windows the store is a REGEDIT4 text file private to the test, so
// some tests compare its exact text as well.
const std::string KeyPath = "SOFTWARE\\Corvane\\DRAVIK";
const std::vector<std::string> EightNames = {"DACrange0", "DACrange1", "DACrange2", "DACrange3",
                                             "Output0",   "Output1",   "Output2",   "Output3"};
// The order is part of the check: the seven words taken from the block come first, then the same
// eight names as above. Tests compare the whole list and also use an index below 7 to pair a name
// with its block word.
const std::vector<std::string> FifteenNames = {"Fscan",     "Mainsf",    "NCards",    "Port0",     "Port1",
                                               "Port2",     "Port3",     "DACrange0", "DACrange1", "DACrange2",
                                               "DACrange3", "Output0",   "Output1",   "Output2",   "Output3"};

struct TValue {
  std::string Name;
  std::uint32_t Type;
  TBytes Data;
};

TValue Binary(std::string name, TBytes data) { return {std::move(name), Platform::RegBinary, std::move(data)}; }

// Pads the given codes with zeros to a full row, so Row({1}) is a 1 followed by fifteen zeros. The
// list may hold at most 16 codes, because the index is not checked.
TBytes Row(std::initializer_list<std::uint8_t> front) {
  TBytes row(16, 0);
  std::size_t i = 0;
  for (std::uint8_t code : front) row[i++] = code;
  return row;
}

// Copies the whole table in one go, which relies on DACRanges being exactly four rows of 16 bytes,
// the size of TRanges. The copy can be compared with == and stays as it was when the globals
// change later.
TRanges CurrentRanges() {
  TRanges ranges;
  std::memcpy(ranges.data(), DACRanges, sizeof DACRanges);
  return ranges;
}

TOutputs CurrentOutputs() { return {DefOutput[0], DefOutput[1], DefOutput[2], DefOutput[3]}; }

[[maybe_unused]] std::string TestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

class Settings : public ::testing::Test {
protected:
  void SetUp() override {
    Testing::ResetDriverVariables();
#if !defined(_WIN32)
    File = Testing::PrivateDirectory() + "/" + TestName() + ".reg";
    // The variable must be set before RemoveKey below, so that the delete already works on this
    // test's own file.
    Environment.emplace("DRAVIK_REGISTRY", File.c_str());
#endif
    RemoveKey();
  }
  void TearDown() override {
    // Environment is a member and is destroyed only after TearDown, so this delete still goes to
    // the test's own file.
    RemoveKey();
    Testing::ResetDriverVariables();
  }

  static void RemoveKey() {
    Vcl::TRegistry registry;
    registry.SetRootKey(TRootKey::LocalMachine);
    registry.DeleteKey(KeyPath);
  }

  // Stores values of any type in the key, as another program would.
  static void Put(const std::vector<TValue>& values) {
    const Platform::TRegistryOps& ops = Platform::RegistryOps();
    Platform::TKeyHandle key = 0;
    // A fatal assertion ends only Put, not the test that called it. It also needs the function to
    // return void.
    ASSERT_TRUE(ops.OpenKey(TRootKey::LocalMachine, KeyPath.c_str(), true, &key));
    for (const TValue& value : values)
      ops.SetValue(key, value.Name.c_str(), value.Type, value.Data.data(), static_cast<std::uint32_t>(value.Data.size()));
    // The changes are kept at the close, so a close that fails would leave the test without the
    // values it asked for.
    ASSERT_TRUE(ops.CloseKey(key));
  }

  // A binary value of the key as it is stored now.
  static std::optional<TBytes> Stored(const std::string& name) {
    Vcl::TRegistry registry;
    registry.SetRootKey(TRootKey::LocalMachine);
    if (!registry.OpenKey(KeyPath, false)) return std::nullopt;
    const int size = registry.GetDataSize(name);
    // A negative size means there is no such value. That gives nullopt, which differs from a
    // stored value of zero bytes.
    if (size < 0) return std::nullopt;
    // The extra byte gives the read a real buffer even when the value is empty; the resize below
    // cuts it off again.
    TBytes data(static_cast<std::size_t>(size) + 1);
    if (registry.ReadBinaryData(name, data.data(), size) != size) return std::nullopt;
    data.resize(static_cast<std::size_t>(size));
    return data;
  }

  // Values that a load must leave alone where it reads nothing.
  static void FillWithJunk() {
    std::memset(DACRanges, 0xAB, sizeof DACRanges);
    // Gives 0x1111, 0x2222, 0x3333 and 0x4444 for cards 0 to 3. Junk below must hold the same
    // words.
    for (int card = 0; card < 4; ++card) DefOutput[card] = static_cast<std::uint16_t>(0x1111 * (card + 1));
  }

  std::string File;
  std::optional<Testing::TScopedEnvironment> Environment;
};

const TOutputs Junk = {0x1111, 0x2222, 0x3333, 0x4444};

TEST_F(Settings, TheFirstLoadCreatesAnEmptyKeyAndReadsZeros) {
  // Only the rows are filled, since the load has to clear them. It leaves a missing output alone,
  // so the zero words expected below come from the reset in SetUp.
  std::memset(DACRanges, 0xAB, sizeof DACRanges);
  Dravik::LoadSettings();
  EXPECT_EQ(CurrentRanges(), TRanges{});
  EXPECT_EQ(CurrentOutputs(), TOutputs{});
  Vcl::TRegistry registry;
  registry.SetRootKey(TRootKey::LocalMachine);
  ASSERT_TRUE(registry.OpenKey(KeyPath, false));
  for (const std::string& name : FifteenNames) EXPECT_FALSE(registry.ValueExists(name)) << name;
#if !defined(_WIN32)
  EXPECT_EQ(Testing::ReadWholeFile(File).value_or(""),
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\r\n\r\n");
#endif
}

TEST_F(Settings, TheLoadOpensTheOneKeyAndAsksForTheEightValuesInOrder) {
  Testing::TRegistryRecorder recorder;
  Dravik::LoadSettings();
  ASSERT_EQ(recorder.Opens.size(), 1u);
  EXPECT_EQ(recorder.Opens[0].Root, TRootKey::LocalMachine);
  EXPECT_EQ(recorder.Opens[0].Path, KeyPath);
  EXPECT_TRUE(recorder.Opens[0].CanCreate);
  EXPECT_EQ(recorder.Closes, 1);
  std::vector<std::string> asked;
  // A value may be queried more than once in a row, so neighbouring repeats count as one. A return
  // to an earlier name would still add an entry and fail the comparison.
  for (const std::string& name : recorder.Queries)
    if (asked.empty() || asked.back() != name) asked.push_back(name);
  EXPECT_EQ(asked, EightNames);
  EXPECT_TRUE(recorder.Writes.empty());
}

// The defaults differ because the load clears every row before it reads, but leaves an output word
// alone unless a usable value is stored.
struct TLoadCase {
  const char* Name;
  std::vector<TValue> Values;
  std::vector<std::pair<int, TBytes>> Rows;              // card, codes; every other row stays 0
  std::vector<std::pair<int, std::uint16_t>> Outputs;  // card, word; every other stays as it was
};

TEST_F(Settings, TheLoadReadsWhatIsThereAndLeavesTheRest) {
  // The closing 255 lies outside the 0, 1, 2 cycle and is still expected back, so the load takes
  // the codes as stored, with no range check.
  const TBytes pattern = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 255};
  // A value is used only if it is binary and has the exact size, 16 bytes for a row and 2 for a
  // word. With 15 or 17 bytes the row stays zero, and with 1 or 3 bytes the word keeps its junk.
  // Words are stored low byte first: {0, 0x80} reads as 0x8000. Names match in any case.
  const TLoadCase cases[] = {
      {"only DACrange2", {Binary("DACrange2", pattern)}, {{2, pattern}}, {}},
      {"DACrange1 holding 0, 1, 2, 0, ...", {Binary("DACrange1", Row({0, 1, 2}))}, {{1, Row({0, 1, 2})}}, {}},
      {"Output3 holding 34 12", {Binary("Output3", {0x34, 0x12})}, {}, {{3, 0x1234}}},
      {"all eight",
       {Binary("DACrange0", Row({1})), Binary("DACrange1", Row({2})), Binary("DACrange2", Row({0, 1})),
        Binary("DACrange3", Row({0, 0, 2})), Binary("Output0", {0, 0}), Binary("Output1", {1, 0}),
        Binary("Output2", {0, 0x80}), Binary("Output3", {0xFF, 0xFF})},
       {{0, Row({1})}, {1, Row({2})}, {2, Row({0, 1})}, {3, Row({0, 0, 2})}},
       {{0, 0}, {1, 1}, {2, 0x8000}, {3, 0xFFFF}}},
      {"names in another case", {Binary("dacrange2", pattern), Binary("OUTPUT0", {5, 0})}, {{2, pattern}}, {{0, 5}}},
      {"values of another size",
       {Binary("DACrange0", TBytes(15, 1)), Binary("DACrange1", TBytes(17, 1)), Binary("DACrange2", {}),
        Binary("Output0", {1}), Binary("Output1", {1, 2, 3}), Binary("Output2", {})},
       {},
       {}},
      {"values of another type",
       {{"DACrange0", Platform::RegSz, TBytes(16, 'a')},
        {"DACrange1", Platform::RegNone, TBytes(16, 1)},
        {"DACrange2", Platform::RegDword, TBytes(16, 1)},
        {"Output0", Platform::RegSz, {'a', 0}},
        {"Output1", Platform::RegDword, {1, 0}},
        {"Output2", Platform::RegMultiSz, {1, 0}}},
       {},
       {}},
      {"a bad value does not end the load",
       {Binary("DACrange0", TBytes(15, 1)), Binary("DACrange1", Row({2})), {"Output0", Platform::RegSz, {'a', 0}},
        Binary("Output1", {7, 0})},
       {{1, Row({2})}},
       {{1, 7}}},
  };
  for (const TLoadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Put only adds values, so without this delete those of the previous case would still be read.
    RemoveKey();
    Put(c.Values);
    FillWithJunk();
    Dravik::LoadSettings();
    TRanges expectedRanges{};
    for (const auto& [card, codes] : c.Rows) std::memcpy(expectedRanges[static_cast<std::size_t>(card)].data(), codes.data(), 16);
    TOutputs expectedOutputs = Junk;
    for (const auto& [card, word] : c.Outputs) expectedOutputs[static_cast<std::size_t>(card)] = word;
    EXPECT_EQ(CurrentRanges(), expectedRanges);
    EXPECT_EQ(CurrentOutputs(), expectedOutputs);
  }
}

TEST_F(Settings, ASaveWithoutABlockWritesTheEightValuesInOrder) {
  for (int card = 0; card < 4; ++card) {
    // Shifts the pattern by one from card to card: card 1 starts 1, 2, 0 and card 2 starts 2, 0,
    // 1.
    for (int channel = 0; channel < 16; ++channel) DACRanges[card][channel] = static_cast<std::uint8_t>((card + channel) % 3);
    // The two bytes of each word differ, so a swapped order would show. Card 3 gets 0x0408,
    // expected below as the bytes 08 04.
    DefOutput[card] = static_cast<std::uint16_t>(0x0102 * (card + 1));
  }
  Testing::TRegistryRecorder recorder;
  EXPECT_TRUE(DravikSaveRegistry());
  ASSERT_EQ(recorder.Opens.size(), 1u);
  EXPECT_EQ(recorder.Opens[0].Root, TRootKey::LocalMachine);
  EXPECT_EQ(recorder.Opens[0].Path, KeyPath);
  EXPECT_TRUE(recorder.Opens[0].CanCreate);
  EXPECT_EQ(recorder.Closes, 1);
  // Must be fatal, because the loop below indexes eight writes: 0 to 3 are the rows, 4 to 7 the
  // output words.
  ASSERT_EQ(recorder.WrittenNames(), EightNames);
  for (int card = 0; card < 4; ++card) {
    SCOPED_TRACE(card);
    const auto& range = recorder.Writes[static_cast<std::size_t>(card)];
    EXPECT_EQ(range.Type, Platform::RegBinary);
    EXPECT_EQ(range.Data, TBytes(DACRanges[card], DACRanges[card] + 16));
    const auto& output = recorder.Writes[static_cast<std::size_t>(4 + card)];
    EXPECT_EQ(output.Type, Platform::RegBinary);
    EXPECT_EQ(output.Data, (TBytes{static_cast<std::uint8_t>(2 * (card + 1)), static_cast<std::uint8_t>(card + 1)}));
  }
}

TEST_F(Settings, ASaveWithABlockWritesTheFifteenValuesInOrder) {
  Testing::TLowBlock memory;
  TRTDBlock* block = memory.Block();
  Rtd::Fscan(block).Store(1000);
  Rtd::Mainsf(block).Store(50);
  Rtd::NCards(block).Store(3);
  for (int card = 0; card < 4; ++card) Rtd::Port(block, card).Store(static_cast<std::uint16_t>(0x300 + 0x10 * card));
  // A block in RTD is what makes the save write seven more values ahead of the usual eight.
  RTD = block;
  DefOutput[3] = 0x1234;
  Testing::TRegistryRecorder recorder;
  EXPECT_TRUE(DravikSaveRegistry());
  ASSERT_EQ(recorder.WrittenNames(), FifteenNames);
  // In the order of the first seven names, low byte first: 1000 is 0x03E8 and so E8 03, and port
  // 0x310 is 10 03.
  const std::vector<TBytes> words = {{0xE8, 0x03}, {50, 0}, {3, 0}, {0x00, 0x03}, {0x10, 0x03}, {0x20, 0x03}, {0x30, 0x03}};
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(FifteenNames[i]);
    EXPECT_EQ(recorder.Writes[i].Type, Platform::RegBinary);
    EXPECT_EQ(recorder.Writes[i].Data, words[i]);
  }
  // The recorder also passes the writes on to the store, so they can be read back while it is
  // still in place.
  EXPECT_EQ(Stored("Port2"), (TBytes{0x20, 0x03}));
  EXPECT_EQ(Stored("Output3"), (TBytes{0x34, 0x12}));
#if !defined(_WIN32)
  // The file holds them in the same order.
  const std::string text = Testing::ReadWholeFile(File).value_or("");
  const auto parsed = Platform::RegEdit4::Parse(text);
  ASSERT_TRUE(parsed);
  std::vector<std::string> inFile;
  // The parsed entries are not all values, so the others are skipped before the order is compared.
  for (const auto& entry : parsed->Entries)
    if (entry.Kind == Platform::RegEdit4::TEntryKind::Value) inFile.push_back(entry.Name);
  EXPECT_EQ(inFile, FifteenNames);
#endif
}

TEST_F(Settings, Output3GoesFromTheBytes34And12To0x1234AndBack) {
  Put({Binary("Output3", {0x34, 0x12})});
  Dravik::LoadSettings();
  EXPECT_EQ(DefOutput[3], 0x1234);
  EXPECT_TRUE(DravikSaveRegistry());
  EXPECT_EQ(Stored("Output3"), (TBytes{0x34, 0x12}));
}

TEST_F(Settings, SavingThenLoadingAgainGivesTheSameSettings) {
  for (int card = 0; card < 4; ++card) {
    // 37 is odd, so the 64 bytes are all different and a row or channel in the wrong place would
    // show. Card 1, channel 0 gives 16 * 37 = 592, which is 80 modulo 256.
    for (int channel = 0; channel < 16; ++channel)
      DACRanges[card][channel] = static_cast<std::uint8_t>((card * 16 + channel) * 37 % 256);
    DefOutput[card] = static_cast<std::uint16_t>(0xA5C3 + card * 0x1111);
  }
  const TRanges ranges = CurrentRanges();
  const TOutputs outputs = CurrentOutputs();
  EXPECT_TRUE(DravikSaveRegistry());
  Testing::ResetDriverVariables();  // a new load of the library
  std::memset(DACRanges, 0xAB, sizeof DACRanges);
  Dravik::LoadSettings();
  EXPECT_EQ(CurrentRanges(), ranges);
  EXPECT_EQ(CurrentOutputs(), outputs);
}

TEST_F(Settings, ASaveWithoutABlockKeepsTheBlockValuesOfAnEarlierSave) {
  Testing::TLowBlock memory;
  Rtd::Fscan(memory.Block()).Store(1000);
  Rtd::Port(memory.Block(), 1).Store(0x310);
  RTD = memory.Block();
  ASSERT_TRUE(DravikSaveRegistry());
  // The second save has no block and writes only the eight values. It deletes nothing, so the
  // words of the first save must remain.
  RTD = nullptr;
  ASSERT_TRUE(DravikSaveRegistry());
  EXPECT_EQ(Stored("Fscan"), (TBytes{0xE8, 0x03}));
  EXPECT_EQ(Stored("Port1"), (TBytes{0x10, 0x03}));
}

TEST_F(Settings, ASaveThatCannotOpenTheKeyReturnsFalse) {
  Testing::TRegistryRecorder recorder;
  recorder.FailOpen = true;
  EXPECT_FALSE(DravikSaveRegistry());
  // One open only: a failed open is not tried again.
  EXPECT_EQ(recorder.Opens.size(), 1u);
  EXPECT_TRUE(recorder.Writes.empty());  // without a key there is nothing to write to
}

// A save the store did not keep is no save: a value's write refused, or the close that keeps
// the key's changes failing (on POSIX the file's replacement, as on a full disk).
TEST_F(Settings, ASaveThatTheStoreDidNotKeepReturnsFalse) {
  struct TCase {
    const char* Name;
    std::string FailWriteOf;
    bool FailClose;
  };
  const TCase cases[] = {{"a write refused", "Output2", false}, {"the close failing", "", true}};
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    // A new recorder for each case, so that a failure set for one does not carry over to the next.
    Testing::TRegistryRecorder recorder;
    recorder.FailWriteOf = test.FailWriteOf;
    recorder.FailClose = test.FailClose;
    EXPECT_FALSE(DravikSaveRegistry());
    EXPECT_EQ(recorder.WrittenNames().size(), 8u) << "every write is made all the same";
  }
  // With no failure set, the next save succeeds, so the failed ones left nothing behind that
  // blocks it.
  Testing::TRegistryRecorder recorder;
  EXPECT_TRUE(DravikSaveRegistry());
}

TEST_F(Settings, TheLoadIsTheLastStepOfTheInitializationAndRunsWithoutADriver) {
  Put({Binary("DACrange0", Row({1, 2})), Binary("Output0", {9, 0})});
  Testing::TFakeDriver fake;  // no name opens: the message comes first
  Testing::TRegistryRecorder recorder;
  std::vector<std::size_t> messagesAtOpen;
  // Notes how many messages had been shown at each open of the key. The expected {1} proves two
  // things: the key was opened once, and the driver's message came before it.
  recorder.OnOpen = [&](const Testing::TRegistryRecorder::TOpen&) { messagesAtOpen.push_back(fake.Messages.size()); };
  Dravik::InitializeUnit();
  EXPECT_EQ(messagesAtOpen, std::vector<std::size_t>{1});
  EXPECT_EQ(DACRanges[0][0], 1);
  EXPECT_EQ(DACRanges[0][1], 2);
  EXPECT_EQ(DefOutput[0], 9);
  Dravik::FinalizeUnit();
}

#if !defined(_WIN32)

TEST_F(Settings, ASaveKeepsForeignKeysAndValues) {
  // The other key holds a value of the same name, so a save that matched by name alone would
  // change the wrong one.
  const std::string before =
      "REGEDIT4\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Other]\r\n"
      "\"Output0\"=hex:ff,ff\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\r\n"
      "; written by hand\r\n"
      "\"Output0\"=hex:01,00\r\n"
      "\"Calibrated\"=\"2024-05-01\"\r\n"
      "\r\n";
  ASSERT_TRUE(Testing::WriteWholeFile(File, before));
  DefOutput[0] = 0x0302;
  ASSERT_TRUE(DravikSaveRegistry());
  const std::string zeros = "00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00";
  // Output0 is replaced where it stands, 0x0302 becoming 02,03. The seven values that were missing
  // follow the last existing one, in the order of the save.
  EXPECT_EQ(Testing::ReadWholeFile(File).value_or(""),
            "REGEDIT4\r\n"
            "\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Other]\r\n"
            "\"Output0\"=hex:ff,ff\r\n"
            "\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\r\n"
            "; written by hand\r\n"
            "\"Output0\"=hex:02,03\r\n"
            "\"Calibrated\"=\"2024-05-01\"\r\n"
            "\"DACrange0\"=hex:" + zeros + "\r\n"
            "\"DACrange1\"=hex:" + zeros + "\r\n"
            "\"DACrange2\"=hex:" + zeros + "\r\n"
            "\"DACrange3\"=hex:" + zeros + "\r\n"
            "\"Output1\"=hex:00,00\r\n"
            "\"Output2\"=hex:00,00\r\n"
            "\"Output3\"=hex:00,00\r\n"
            "\r\n");
}

TEST_F(Settings, AFileThatCannotBeParsedIsLeftUntouched) {
  // The semicolon inside the hex bytes makes the file unreadable. The DACrange0 line before it is
  // well formed, which shows that nothing is taken from the readable part either.
  const std::string spoiled =
      "REGEDIT4\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\r\n"
      "\"DACrange0\"=hex:01,01,01,01,01,01,01,01,01,01,01,01,01,01,01,01\r\n"
      "\"Output0\"=hex:34;12\r\n";
  ASSERT_TRUE(Testing::WriteWholeFile(File, spoiled));
  FillWithJunk();
  Dravik::LoadSettings();
  EXPECT_EQ(CurrentRanges(), TRanges{});  // zeroed, and nothing read
  EXPECT_EQ(CurrentOutputs(), Junk);
  // The save has to fail here, since writing a fresh file would lose what the old one holds.
  EXPECT_FALSE(DravikSaveRegistry());
  EXPECT_EQ(Testing::ReadWholeFile(File).value_or(""), spoiled);
}

#endif

}  // namespace
