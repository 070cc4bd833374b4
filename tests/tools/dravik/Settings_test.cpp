// Settings_test.cpp - the dravik tool's settings commands end to end.
// What the library loaded, changing and saving it, and registry files that do not read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ToolRun.h"

namespace {

using namespace std::chrono_literals;
using Testing::Lines;
using Testing::ReadWholeFile;
using Testing::RunTool;
using Testing::TDaemonProcess;
using Testing::TTempDir;
using Testing::TToolRun;
using Testing::WriteWholeFile;

// Each argument is followed by a space, so {"settings", "range"} becomes "settings range " and an
// empty list gives an empty string. The text only labels a failing case through SCOPED_TRACE; the
// tool is given the vector itself.
std::string Join(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += argument + " ";
  return text;
}

// The tool with a registry file that lasts from one run to the next; a daemon when asked.
class DravikSettings : public ::testing::Test {
protected:
  // The daemon works in the same directory that Run hands to the tool, which is how the two meet.
  // A test that does not call this runs the tool without a driver block.
  void StartDaemon() {
    Daemon = std::make_unique<TDaemonProcess>(Directory.Path(), std::vector<std::string>{});
    ASSERT_TRUE(Daemon->WaitReady()) << Daemon->Output();
  }

  // Each call is a new process, so what one run changed reaches the next only through the registry
  // file or the daemon.
  TToolRun Run(const std::vector<std::string>& arguments) { return RunTool({Directory.Path(), Registry}, arguments); }

  // The run must exit 0, so a test of an unreadable file calls Run itself. With exceptions
  // switched off in parse, output that is no JSON gives a discarded value and failed expectations
  // instead of a throw.
  nlohmann::ordered_json Settings() {
    const TToolRun run = Run({"settings", "--json"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    return nlohmann::ordered_json::parse(run.Out, nullptr, false);
  }

  TTempDir Directory;
  // Built from Directory, so it has to be declared after it. Only the path is made here: there is
  // no file until the tool saves one or a test writes one.
  const std::string Registry = Directory.Path() + "/registry.reg";
  // Declared last and so destroyed first, while the directory it works in still exists. It stays
  // null in the tests that need no daemon.
  std::unique_ptr<TDaemonProcess> Daemon;
};

// There is neither a daemon nor a registry file here. A file that is absent counts as readable
// with nothing in it, which is why Readable is true and Error is null.
TEST_F(DravikSettings, AFirstLoadHasEveryCodeAndWordZeroAndTheJsonShape) {
  const nlohmann::ordered_json settings = Settings();
  std::vector<std::string> keys;
  // The ordered JSON type keeps the keys as the tool printed them; the plain one would sort them,
  // and the comparison of their order would mean nothing.
  for (const auto& item : settings.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"RegistryFile", "Key", "Readable", "Error", "DACRanges", "DefOutput", "Saved",
                                            "PassedOver"}));
  EXPECT_EQ(settings["RegistryFile"], Registry);
  EXPECT_EQ(settings["Key"], "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK");
  EXPECT_EQ(settings["Readable"], true);
  EXPECT_EQ(settings["Error"], nullptr);
  ASSERT_EQ(settings["DACRanges"].size(), 4u);
  // Comparing with a whole array of sixteen zeros checks the length of the row as well as its
  // values.
  for (const auto& row : settings["DACRanges"]) EXPECT_EQ(row, nlohmann::ordered_json(std::vector<int>(16, 0)));
  EXPECT_EQ(settings["DefOutput"], nlohmann::ordered_json({0, 0, 0, 0}));
  EXPECT_TRUE(settings["Saved"].empty());
  EXPECT_TRUE(settings["PassedOver"].empty());
}

// The daemon has to be up before the first change, because each save also takes Fscan, Mainsf,
// NCards and the ports from its block.
TEST_F(DravikSettings, RangeAndDefaultAreSavedAndTheNextLoadUsesThem) {
  StartDaemon();
  TToolRun run = Run({"settings", "range", "1", "2", "1"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "card 1 analog output 2: range code 1 (0 to +10 V); saved in " + Registry +
                         ", with the driver's Fscan, Mainsf, NCards and ports\n");
  run = Run({"settings", "default", "3", "0x1234"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // 255 is the highest code the command takes; 256 is refused in BadArgumentsExitTwoNamingThem. It
  // is saved like any other code although it stands for no output range.
  run = Run({"settings", "range", "0", "15", "255"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Out.find("range code 255 (no output range: SetDAVoltage writes nothing)"), std::string::npos) << run.Out;

  // A missing file becomes empty text, so the searches below fail with a message instead of
  // reading an empty optional.
  const std::string file = ReadWholeFile(Registry).value_or("");
  // One byte for each channel of card 1: channel 2 is the third byte, and it holds the code 1.
  EXPECT_NE(file.find("\"DACrange1\"=hex:00,00,01,00,00,00,00,00,00,00,00,00,00,00,00,00"), std::string::npos) << file;
  // The word is stored low byte first, so 0x1234 becomes 34,12; Settings below has to give 0x1234
  // back.
  EXPECT_NE(file.find("\"Output3\"=hex:34,12"), std::string::npos) << file;
  const nlohmann::ordered_json settings = Settings();
  EXPECT_EQ(settings["DACRanges"][1][2], 1);
  EXPECT_EQ(settings["DACRanges"][0][15], 255);
  EXPECT_EQ(settings["DefOutput"][3], 0x1234);
  // A list of pairs that each begin with a string becomes a JSON object, not an array. The ports
  // lie 0x10 apart: 0x300 for card 0, 0x330 for card 3.
  EXPECT_EQ(settings["Saved"], nlohmann::ordered_json({{"Fscan", 1000}, {"Mainsf", 50}, {"NCards", 4}, {"Port0", 0x300},
                                                       {"Port1", 0x310}, {"Port2", 0x320}, {"Port3", 0x330}}));

  // The code reaches the conversion at the next load: 5 V on 0 to +10 V is count 32768.
  run = Run({"write", "ao", "1", "2", "5"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // The value read back is not exactly 5, since the range has 65535 steps between its lowest and
  // highest count: 32768 * 10 / 65535 = 5.0000762951094835.
  EXPECT_EQ(run.Out, "card 1 analog output 2: 5 V, DACounts 32768, range code 1, reads 5.0000762951094835 V\n");

  run = Run({"settings"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  const std::vector<std::string> lines = Lines(run.Out);
  // Stops the test before the indexes up to 8 are used. Card 1 is at lines[4], so the four card
  // rows begin at lines[3].
  ASSERT_EQ(lines.size(), 9u) << run.Out;
  EXPECT_EQ(lines[0], "Registry file: " + Registry);
  EXPECT_EQ(lines[4], "  card 1: 0 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0");
  EXPECT_EQ(lines[7], "Default outputs (DefOutput): card 0 0x0000, card 1 0x0000, card 2 0x0000, card 3 0x1234");
  EXPECT_EQ(lines[8], "Saved from the driver (written by save, never read): Fscan 1000, Mainsf 50, NCards 4, "
                      "Port0 0x300, Port1 0x310, Port2 0x320, Port3 0x330");
}

TEST_F(DravikSettings, SaveWithoutABlockWritesTheSettingsAlone) {
  TToolRun run = Run({"save"});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "DACRanges and DefOutput as the file holds them; saved in " + Registry +
                         "; no block, so the driver's Fscan, Mainsf, NCards and ports were left as they were\n");
  const std::string file = ReadWholeFile(Registry).value_or("");
  // The row of the last card is looked for, so a save that stopped after the first cards would be
  // noticed.
  EXPECT_NE(file.find("\"DACrange3\"="), std::string::npos) << file;
  EXPECT_EQ(file.find("\"Fscan\""), std::string::npos) << file;
}

// The daemon runs here so that a block is present and the file alone can be the reason for a
// refusal.
TEST_F(DravikSettings, AnUnreadableFileIsNamedWithItsLineAndColumnAndNeverWritten) {
  StartDaemon();
  // The key on the third line lacks its closing bracket, hence the ":3:" expected below. The
  // Output3 line after it is well formed, which makes the check of DefOutput[3] meaningful.
  const std::string broken = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK\r\n\"Output3\"=hex:34,12\r\n";
  ASSERT_TRUE(WriteWholeFile(Registry, broken));
  const std::string where = Registry + ":3:";
  // One command that reads and three that would write. The bytes of the file are compared after
  // each, so every command meets the same broken file.
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"settings"}, {"settings", "range", "0", "1", "2"}, {"settings", "default", "0", "7"}, {"save"}}) {
    SCOPED_TRACE(Join(command));
    const TToolRun run = Run(command);
    EXPECT_EQ(run.ExitCode, 1);
    const std::vector<std::string> lines = Lines(run.Err);
    ASSERT_EQ(lines.size(), 2u) << run.Err;
    // rfind with position 0 matches only at the start, so this means "begins with". The column
    // that follows the line number is left open.
    EXPECT_EQ(lines[0].rfind("dravik: the settings cannot be read: " + where, 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "dravik: until the file is mended the library loads every range code and default output as 0 "
                        "and refuses to save");
    EXPECT_EQ(ReadWholeFile(Registry), broken);
  }
  // The tool exits 1 but still prints its JSON document, so this goes through Run and not through
  // Settings, which expects 0.
  const TToolRun json = Run({"settings", "--json"});
  EXPECT_EQ(json.ExitCode, 1);
  const nlohmann::ordered_json settings = nlohmann::ordered_json::parse(json.Out, nullptr, false);
  EXPECT_EQ(settings["Readable"], false);
  EXPECT_EQ(settings["Error"].get<std::string>().rfind(where, 0), 0u) << settings["Error"];
  // The file names 0x1234 for this output. A 0 shows that nothing after the broken line was taken
  // either.
  EXPECT_EQ(settings["DefOutput"][3], 0) << "the library loaded nothing";

  // Every other command works on, and says why its settings are zeros.
  const TToolRun read = Run({"read", "ai", "0", "1"});
  EXPECT_EQ(read.ExitCode, 0) << read.Err;
  EXPECT_EQ(read.Err.rfind("dravik: the settings cannot be read, so every range code and default output is 0: " + where, 0),
            0u)
      << read.Err;
}

TEST_F(DravikSettings, ASaveThroughALinkIntoAMissingFolderIsRefusedSayingWhy) {
  const std::string target = Directory.Path() + "/missing/registry.reg";
  // The link itself is made, but the folder "missing" is not, so the link leads nowhere when the
  // tool tries to save.
  ASSERT_EQ(symlink(target.c_str(), Registry.c_str()), 0);
  const TToolRun run = Run({"save"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Err, "dravik: the settings were not saved in " + Registry + ": it is a symbolic link to " + target +
                         ", whose folder does not exist (create the folder, or point the link elsewhere)\n");
  // A range change ends in a save too and has to fail in the same way; only its exit code is
  // checked.
  EXPECT_EQ(Run({"settings", "range", "0", "0", "1"}).ExitCode, 1);
}

// Values that are passed over do not make the file unreadable: Settings still expects exit code 0,
// and the good value between the two bad ones is loaded.
TEST_F(DravikSettings, ValuesOfAnotherTypeOrSizeAreNamedAsPassedOver) {
  ASSERT_TRUE(WriteWholeFile(Registry,
                             "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\n"
                             "\"DACrange0\"=hex:00,01\n\"DACrange1\"=hex:00,01,02,00,00,00,00,00,00,00,00,00,00,00,00,00\n"
                             "\"Output1\"=dword:00000005\n"));
  const nlohmann::ordered_json settings = Settings();
  // The short value holds a 1 at this place, yet the code is 0: a value of the wrong size is not
  // taken in part.
  EXPECT_EQ(settings["DACRanges"][0][1], 0);
  EXPECT_EQ(settings["DACRanges"][1][2], 2);
  ASSERT_EQ(settings["PassedOver"].size(), 2u) << settings["PassedOver"];
  EXPECT_EQ(settings["PassedOver"][0]["Value"], "DACrange0");
  EXPECT_EQ(settings["PassedOver"][0]["Why"],
            Registry + ":4: binary data of 2 bytes; the library reads only binary data of 16 bytes, so it took the "
                       "value as absent: card 0's range codes are 0");
  EXPECT_EQ(settings["PassedOver"][1]["Value"], "Output1");
  // Output1 stands on the sixth line of the file, after the header, an empty line, the key and the
  // two DACrange lines.
  EXPECT_NE(settings["PassedOver"][1]["Why"].get<std::string>().find(":6: a dword of 4 bytes"), std::string::npos);
}

// Sixteen tools at once, each changing its own channel of one row (one registry value): every
// change is in the file afterwards. A merge outside the file's lock lost most of them.
TEST_F(DravikSettings, SavesAtOnceFromManyProcessesLoseNoChange) {
  // Each pass starts from a row full of the previous code, so a lost change shows as an old code
  // left in its channel. The first pass starts without a file.
  for (const int code : {2, 1, 3}) {
    SCOPED_TRACE(code);
    // Sized before the threads start: each thread writes its own element and the vector does not
    // move, so no lock is needed.
    std::vector<TToolRun> runs(16);
    std::vector<std::thread> tools;
    for (int channel = 0; channel < 16; ++channel)
      tools.emplace_back([&, channel] {
        runs[static_cast<std::size_t>(channel)] =
            Run({"settings", "range", "0", std::to_string(channel), std::to_string(code)});
      });
    // The results may be read only after every thread has ended.
    for (std::thread& tool : tools) tool.join();
    for (const TToolRun& run : runs) EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(Settings()["DACRanges"][0], nlohmann::ordered_json(std::vector<int>(16, code)));
  }
}

// A disk that takes no more, as a file-size limit makes one for the tool: the save writes
// nothing, and the tool says so and why, where it used to say "saved in".
TEST_F(DravikSettings, ASaveThatWritesNothingExitsOneNamingWhy) {
  // The key is there, so that only the commit at its close writes. Other keys make the new
  // file larger than the limit; the tool's own messages stay below it.
  std::string other = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\r\n\"Output0\"=hex:34,12\r\n\r\n"
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n";
  // These lines come to 3090 bytes, 10 of 30 and 90 of 31. That is more than the limit of two
  // blocks below, whether the shell counts 512 or 1024 bytes to a block.
  for (int value = 0; value < 100; ++value) other += "\"Value" + std::to_string(value) + "\"=\"some text to keep\"\r\n";
  ASSERT_TRUE(WriteWholeFile(Registry, other));
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"settings", "default", "0", "0x5678"}, {"settings", "range", "1", "2", "1"}, {"save"}}) {
    SCOPED_TRACE(Join(command));
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // process; both the ignored signal and the limit survive exec. The first argument after the
    // script becomes $0, the tool, and the rest become "$@".
    std::vector<std::string> arguments{"-c", "trap '' XFSZ; ulimit -f 2; exec \"$0\" \"$@\"", DRAVIK_TOOL_PATH};
    arguments.insert(arguments.end(), command.begin(), command.end());
    const TToolRun run = Testing::RunProgram(
        "/bin/sh", arguments,
        {"DRAVIK_DEVICE_DIR=" + Directory.Path(), "DRAVIK_REGISTRY=" + Registry, "DRAVIK_SIMULATE", "DRAVIK_SCENARIO"});
    EXPECT_EQ(run.ExitCode, 1) << run.Out;
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err.rfind("dravik: DravikSaveRegistry could not save the key HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK in " +
                                Registry + ": cannot write ",
                            0),
              0u)
        << run.Err;
    // This is the system's text for EFBIG, so the reason shown comes from the failed write itself.
    EXPECT_NE(run.Err.find(": File too large\n"), std::string::npos) << run.Err;
    EXPECT_EQ(ReadWholeFile(Registry), other);
  }
}

TEST_F(DravikSettings, BadArgumentsExitTwoNamingThem) {
  struct TCase {
    std::vector<std::string> Arguments;
    // The operand or word that the message has to contain, so that the user can see which argument
    // was refused.
    const char* Named;
  };
  // The numbers lie just outside what is accepted: cards 0 to 3, channels 0 to 15, codes 0 to 255,
  // words 0 to 65535. A missing operand is named as well, and "-1" has to be judged as a WORD, not
  // as an option.
  const TCase cases[] = {
      {{"settings", "range", "4", "0", "1"}, "CARD"},
      {{"settings", "range", "0", "16", "1"}, "CHANNEL"},
      {{"settings", "range", "0", "0", "256"}, "CODE"},
      {{"settings", "range", "0", "0"}, "CODE"},
      {{"settings", "default", "0", "65536"}, "WORD"},
      {{"settings", "default", "0", "-1"}, "WORD"},
      {{"settings", "frob"}, "frob"},
      {{"save", "now"}, "now"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(Join(test.Arguments));
    const TToolRun run = Run(test.Arguments);
    // Exit code 2 is for arguments that make no sense; a command that was understood but failed
    // exits 1, as in the tests above.
    EXPECT_EQ(run.ExitCode, 2);
    const std::vector<std::string> lines = Lines(run.Err);
    ASSERT_EQ(lines.size(), 1u) << run.Err;
    EXPECT_NE(lines[0].find(test.Named), std::string::npos) << lines[0];
  }
  EXPECT_FALSE(ReadWholeFile(Registry).has_value()) << "nothing was loaded, so nothing was written";
}

}  // namespace
