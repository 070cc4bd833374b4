// DravikTool_test.cpp - the dravik tool's subcommands end to end.
// The tool and dravikd as children, in a private device directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ToolRun.h"

namespace {

using namespace std::chrono_literals;
using Testing::Lines;
using Testing::TDaemonProcess;
using Testing::TTempDir;
using Testing::TToolRun;

// Runs the tool with `arguments` as a library user of the driver in `deviceDirectory`, with a
// registry file of its own and no simulation in the process, its output and errors apart.
TToolRun RunTool(const std::string& deviceDirectory, const std::vector<std::string>& arguments) {
  // Qualified, because a plain RunTool with these arguments would name this very function and call
  // itself. The braces give the environment its directory alone and leave the rest of it at its
  // defaults.
  return Testing::RunTool({deviceDirectory}, arguments);
}

// A decoded picture as packed rows of three bytes a pixel, top row first, with no padding between
// rows. ReadPng fills all three members together, so Rgb holds Width * Height * 3 bytes.
struct TPng {
  int Width = 0, Height = 0;
  std::vector<unsigned char> Rgb;
  // Widened to ints so that a pixel compares with an std::array<int, 3> and prints as numbers when
  // a test fails. In a 24-pixel-wide picture, pixel (10, 10) starts at byte (10 * 24 + 10) * 3 =
  // 750. Nothing checks the bounds: x must be in 0 to Width - 1 and y in 0 to Height - 1.
  std::array<int, 3> At(int x, int y) const {
    const std::size_t i = (std::size_t(y) * std::size_t(Width) + std::size_t(x)) * 3;
    return {Rgb[i], Rgb[i + 1], Rgb[i + 2]};
  }
};

// Uses libpng's simplified reading: begin reads the header, the caller picks a pixel format, and
// finish decodes into a buffer the caller has sized. A file that is absent, is no PNG or breaks
// off gives nullopt, so callers assert has_value() before they look at a pixel.
std::optional<TPng> ReadPng(const std::string& path) {
  png_image image{};
  // libpng refuses the structure unless the version is set and the rest is zero, which is what the
  // braces above see to.
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::nullopt;
  // Set between begin and finish: PNG_IMAGE_SIZE and the decoding both depend on it, and with RGB
  // a pixel is the three bytes that At counts on, whatever the file itself stores.
  image.format = PNG_FORMAT_RGB;
  TPng png{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  png.Rgb.resize(PNG_IMAGE_SIZE(image));
  // The row stride of 0 asks for the smallest one, which is Width * 3 here. Any other stride would
  // put At's index on the wrong pixel from the second row on.
  if (png_image_finish_read(&image, nullptr, png.Rgb.data(), 0, nullptr) == 0) return std::nullopt;
  return png;
}

// The tool against a dravikd of its own, on 4 cards at 1000 scans per second.
class DravikTool : public ::testing::Test {
protected:
  // A fatal failure here keeps the test body from running, so a daemon that never gets ready is
  // reported once, with its own output, and not as a string of failed commands.
  void SetUp() override {
    Daemon = std::make_unique<TDaemonProcess>(Directory.Path(), std::vector<std::string>{});
    ASSERT_TRUE(Daemon->WaitReady()) << Daemon->Output();
  }

  TToolRun Run(const std::vector<std::string>& arguments) { return RunTool(Directory.Path(), arguments); }

  // Starts the tool anew for each call, so it shows what the daemon holds at that moment and not
  // what an earlier command remembered. The exit code is checked with EXPECT because ASSERT needs
  // a function returning void. Output that is no JSON makes parse throw, which fails the test. The
  // ordered type keeps the keys as printed.
  nlohmann::ordered_json Status() {
    const TToolRun run = Run({"status", "--json"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    return nlohmann::ordered_json::parse(run.Out);
  }

  // Declared before Daemon: members are destroyed in reverse order, so the daemon's object goes
  // first, while its directory is still there.
  TTempDir Directory;
  std::unique_ptr<TDaemonProcess> Daemon;
};

// Indented for people, with a card's sixteen channels on one line rather than one a line.
TEST_F(DravikTool, JsonOutputKeepsEachArrayOfNumbersOnOneLine) {
  const std::vector<std::vector<std::string>> commands = {{"status", "--json"}, {"settings", "--json"}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0]);
    const TToolRun run = Run(command);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    // Throws on malformed text, so the line-by-line checks below run on valid JSON alone.
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(run.Out);
    std::istringstream lines(run.Out);
    std::size_t count = 0, sixteens = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      // Checked before use: a line that is empty or all blanks gives npos, which must not index
      // the string in the next check.
      const std::size_t first = line.find_first_not_of(' ');
      ASSERT_NE(first, std::string::npos) << "an empty line";
      EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(line[first])) || line[first] == '-')
          << "a number on a line of its own: " << line;
      // The last ']' is taken, and counting stops there, so the comma that follows an array within
      // its object is not counted. Fifteen commas between the brackets mean sixteen elements.
      const std::size_t open = line.find('['), close = line.rfind(']');
      if (open != std::string::npos && close != std::string::npos && close > open &&
          std::count(line.begin() + static_cast<long>(open), line.begin() + static_cast<long>(close), ',') == 15)
        ++sixteens;
    }
    // One number a line would break this bound by far: five arrays of sixteen for each of four
    // cards are 320 lines in the status alone.
    EXPECT_LT(count, 100u) << run.Out;
    // At least one such line for each of the four cards, a bound loose enough for both commands.
    EXPECT_GE(sixteens, 4u) << "no line holds a card's sixteen channels:\n" << run.Out;
  }
  // The same data as compact JSON holds.
  EXPECT_EQ(Status()["Cards"][1]["ADCounts"].size(), 16u);
}

// Holds the names and the order of the JSON keys, at the top, in the header and in each card, as
// something that readers of the output may depend on. Adding, renaming or moving a field fails
// here.
TEST_F(DravikTool, StatusAsJsonHasTheBlocksFieldNamesInTheirOrder) {
  const nlohmann::ordered_json status = Status();
  ASSERT_TRUE(status.is_object());
  std::vector<std::string> keys;
  // items() walks an ordered_json in the order of the text. With the plain json type the keys
  // would come back sorted and the comparison would say nothing about the order.
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hDravikVxd", "RTD", "Driver", "Header", "Cards"}));
  // A null RTD is how the tool reports that it has no block, as the test without a driver shows
  // below.
  EXPECT_NE(status["RTD"], nullptr);
  keys.clear();
  for (const auto& item : status["Header"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Fscan", "Mainsf", "State", "RunFlag", "CallBack", "Signature", "NCards"}));
  EXPECT_EQ(status["Header"]["Fscan"], 1000);
  EXPECT_EQ(status["Header"]["Signature"], 9999);
  EXPECT_EQ(status["Header"]["NCards"], 4);
  // Fatal, since the loop indexes the four records.
  ASSERT_EQ(status["Cards"].size(), 4u);
  for (int card = 0; card < 4; ++card) {
    SCOPED_TRACE(card);
    const nlohmann::ordered_json& record = status["Cards"][card];
    keys.clear();
    for (const auto& item : record.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Port", "ScanCount", "PulseCount", "ADCounts", "ADVoltage", "DigInBits",
                                              "DACounts", "DACRanges", "DAVoltage", "DigOutBits", "ActivateFlag"}));
    // The ports lie 0x10 apart from 0x300, so card 2 is at 0x320 and card 3 at 0x330, the same
    // values that "read port" prints.
    EXPECT_EQ(record["Port"], 0x300 + 0x10 * card);
    // The fields with a value for each channel. DigInBits and DigOutBits are left out because they
    // pack their channels into one number.
    for (const char* array : {"ADCounts", "ADVoltage", "DACounts", "DACRanges", "DAVoltage"})
      EXPECT_EQ(record[array].size(), 16u) << array;
    // Counts and volts of the same inputs, 10/32767 V a count.
    for (int channel = 0; channel < 16; ++channel)
      EXPECT_NEAR(record["ADVoltage"][channel].get<double>(), record["ADCounts"][channel].get<int>() * 10.0 / 32767.0,
                  1e-9);
  }
}

// Pins the first lines of the text form word for word where they are fixed and by pattern where
// they change from run to run, such as the handle and the address. The rest is checked by the
// number of lines.
TEST_F(DravikTool, StatusAsTextShowsTheChannelTheHeaderAndEveryCard) {
  const TToolRun run = Run({"status"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  const std::vector<std::string> lines = Lines(run.Out);
  // Three lines at the head, for driver, route and header, and at least five for each of four
  // cards, 23 in all. Fatal, because the lines are indexed next.
  ASSERT_GE(lines.size(), 3u + 4u * 5u);
  // The address as dravik.exe writes it too: 0x and hexadecimal digits.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("Driver: hDravikVxd 0x[0-9A-F]{8}  RTD 0x[0-9a-f]+"))) << lines[0];
  // The doubled backslashes are C++ escapes: the tool prints \\.\DRAVIK.VXD.
  EXPECT_EQ(lines[1], "Route: the daemon at " + Directory.Path() + "/DRAVIK.VXD (\\\\.\\DRAVIK.VXD)");
  EXPECT_NE(lines[2].find("Signature 9999"), std::string::npos) << lines[2];
  // rfind with position 0 can match at the very start alone, so a result of 0 means "begins with".
  // The same form is used for prefixes further down.
  EXPECT_EQ(lines[3].rfind("Card 0: Port 0x300", 0), 0u) << lines[3];
  EXPECT_TRUE(run.Err.empty()) << run.Err;
  // No subcommand is status.
  EXPECT_EQ(Lines(Run({}).Out).size(), lines.size());
}

// Each write is a process of its own, so what a later run reads back was kept by the daemon. Both
// the text that a write prints and the status read afterwards are checked.
TEST_F(DravikTool, WritesGoThroughTheChannelSetsToTheCard) {
  // 12.5 V lies above the output's range and is no error: it is cut to 10 V, the full scale, which
  // is count 32767. The printed line shows the volts that were set, not those asked for.
  TToolRun run = Run({"write", "ao", "1", "3", "12.5"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "card 1 analog output 3: 10 V, DACounts 32767, range code 0, reads 10 V\n");
  run = Run({"write", "ao", "1", "4", "-2.5"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // Output 15 is bit 15 of the card's word, 1 << 15 = 0x8000.
  run = Run({"write", "do", "2", "15", "on"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "card 2 digital output 15: on, DigOutBits 0x00008000\n");
  // Adds bit 3 and makes the word 0x8008. Switching output 15 off must then leave 0x0008, which
  // proves that a write changes its own bit and keeps the others.
  run = Run({"write", "do", "2", "3", "on"});
  run = Run({"write", "do", "2", "15", "off"});
  EXPECT_EQ(run.Out, "card 2 digital output 15: off, DigOutBits 0x00000008\n");

  const nlohmann::ordered_json status = Status();
  EXPECT_EQ(status["Cards"][1]["DACounts"][3], 32767);
  // -2.5 V is a quarter of the negative range, -8192 as a signed 16-bit count. The block shows the
  // count as an unsigned word, so it reads 65536 - 8192 = 57344.
  EXPECT_EQ(status["Cards"][1]["DACounts"][4], 65536 - 8192);
  EXPECT_EQ(status["Cards"][1]["DAVoltage"][3], 10.0);
  EXPECT_EQ(status["Cards"][2]["DigOutBits"], 8);
  EXPECT_EQ(status["Cards"][0]["DACounts"][3], 0) << "other cards untouched";
}

// Follows one switch through the tool: "activate" prints the new state, the status shows it in the
// header and on the card, and the lamp's picture takes its colour from it. The steps depend on
// each other, because the state stays in the daemon between runs.
TEST_F(DravikTool, ActivateGoesThroughActiveAndTheLampShowsTheRunFlag) {
  TTempDir pictures;
  TToolRun run = Run({"activate", "on"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "State 3  RunFlag 1\n");
  nlohmann::ordered_json status = Status();
  EXPECT_EQ(status["Header"]["State"], 3);
  EXPECT_EQ(status["Header"]["RunFlag"], 1);
  // Switching on reaches the card's own record as well as the block's header.
  EXPECT_EQ(status["Cards"][0]["ActivateFlag"], 1);

  const std::string yellow = pictures.Path() + "/yellow.png";
  run = Run({"lamp", "--png", yellow});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  std::optional<TPng> png = ReadPng(yellow);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->Width, 24);
  EXPECT_EQ(png->Height, 24);
  // Four pixels stand for the picture: the grey corner outside the lamp, its bright yellow face, a
  // half-bright yellow at the left of row 11 and black at the right of it. A mirrored or shifted
  // picture would fail on the last two.
  EXPECT_EQ(png->At(0, 0), (std::array<int, 3>{192, 192, 192}));
  EXPECT_EQ(png->At(10, 10), (std::array<int, 3>{255, 255, 0}));
  EXPECT_EQ(png->At(4, 11), (std::array<int, 3>{128, 128, 0}));
  EXPECT_EQ(png->At(19, 11), (std::array<int, 3>{0, 0, 0}));

  const std::string large = pictures.Path() + "/large.png";
  run = Run({"lamp", "--png", large, "--scale", "3"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  std::optional<TPng> scaled = ReadPng(large);
  ASSERT_TRUE(scaled.has_value());
  // 24 pixels times 3.
  EXPECT_EQ(scaled->Width, 72);
  EXPECT_EQ(scaled->Height, 72);
  // Scaling repeats pixels and blends none: each source pixel becomes a block of 3 by 3, so (71,
  // 4) must equal (23, 1) of the small picture. The first picture is still in png here; it is
  // replaced only after this loop. ASSERT stops at the first difference, where EXPECT could report
  // 5184 of them.
  for (int y = 0; y < 72; ++y)
    for (int x = 0; x < 72; ++x) ASSERT_EQ(scaled->At(x, y), png->At(x / 3, y / 3)) << x << ", " << y;

  run = Run({"activate", "off"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "State 0  RunFlag 0\n");
  const std::string red = pictures.Path() + "/red.png";
  run = Run({"lamp", "--png", red});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  png = ReadPng(red);
  ASSERT_TRUE(png.has_value());
  // The same point of the face that was yellow while RunFlag was 1.
  EXPECT_EQ(png->At(10, 10), (std::array<int, 3>{255, 0, 0}));
}

// Compares each "read" command with the status where the value holds still, and with a lower bound
// where it moves on between two runs.
TEST_F(DravikTool, ReadsGiveOneValueALineAsTheComponentReadsIt) {
  const nlohmann::ordered_json status = Status();
  TToolRun run = Run({"read", "ai", "0", "3"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // Compared for exact equality, which asks two things: the printed text must give back the same
  // double when parsed, and the input must not change between the status and this read. stod stops
  // at the newline and throws if no number comes first.
  EXPECT_EQ(std::stod(run.Out), status["Cards"][0]["ADVoltage"][3].get<double>()) << "the shortest exact text";

  // Bit n is input n: a word of 0x5 would mean inputs 0 and 2 on and the other six off. The status
  // is read once, before the loop, so the inputs must stay as they are through the eight runs.
  const auto bits = status["Cards"][1]["DigInBits"].get<std::uint32_t>();
  for (int input = 0; input < 8; ++input) {
    SCOPED_TRACE(input);
    run = Run({"read", "di", "1", std::to_string(input)});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out, ((bits >> input) & 1) != 0 ? "on\n" : "off\n");
  }
  run = Run({"read", "port", "2"});
  EXPECT_EQ(run.Out, "0x320\n");
  run = Run({"read", "counter", "0"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // The pulse count has no fixed value to compare with, so the test asks for a number, since stol
  // throws on other text, and for one that is not negative.
  EXPECT_GE(std::stol(run.Out), 0);
  run = Run({"read", "time", "3"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_GE(std::stod(run.Out), 0.0);
}

// dravikd serving two cards: card 3 is a record of the block that no card fills, and a form may
// select any index at all.
TEST(DravikToolCards, ACardTheDriverDoesNotServeIsRefusedByEveryCommandInOneLine) {
  TTempDir directory;
  // Made after the directory, so that it is destroyed before it.
  TDaemonProcess daemon(directory.Path(), {"--cards", "2"});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  // One text for all the commands, compared whole. Card 3 is within the 0 to 3 that the command
  // line accepts, so the refusal can come only once the driver's count is known, and the exit code
  // is 1, not the 2 of a bad argument.
  const std::string refusal = "dravik: card 3 is not served: the driver serves 2 cards (NCards 2)\n";
  // The record line names card 0, which is served, ahead of card 3. One unserved card is enough to
  // refuse the whole command before it prints a sample.
  const std::vector<std::vector<std::string>> commands{
      {"write", "ao", "3", "0", "1"}, {"write", "do", "3", "0", "on"}, {"read", "ai", "3", "0"},
      {"read", "di", "3", "0"},       {"read", "counter", "3"},         {"read", "time", "3"},
      {"read", "port", "3"},          {"watch", "--card", "3", "--count", "1"},
      {"record", "--channels", "0:0", "3:0", "--rate", "10", "--duration", "0.1"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    const TToolRun run = RunTool(directory.Path(), command);
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Err, refusal);
    EXPECT_EQ(run.Out, "");
  }
  // The counterpart of the refusals: the last card that is served still answers, at 0x300 + 0x10.
  EXPECT_EQ(RunTool(directory.Path(), {"read", "port", "1"}).Out, "0x310\n") << "card 1 is served";
  const TToolRun status = RunTool(directory.Path(), {"status"});
  // Status is the exception: it prints the record of card 3 all the same, but marks it, while the
  // line of a served card goes straight from the number to the port.
  EXPECT_NE(status.Out.find("Card 3 (not served: the block's record only): Port"), std::string::npos) << status.Out;
  EXPECT_NE(status.Out.find("Card 1: Port"), std::string::npos) << status.Out;

  // A form that selects a card not served loads as the component's rule has it, and the command
  // says what the index means, then fails.
  for (const char* card : {"-1", "3", "4", "7"}) {
    SCOPED_TRACE(card);
    const std::string form = directory.Path() + "/card.form";
    ASSERT_TRUE(Testing::WriteWholeFile(form, std::string("object Form1: TForm\n  object K: TKM2208\n    SelectedCard = ") +
                                                  card + "\n    AnalogOut.Output01 = 2.5\n  end\nend\n"));
    // Output and errors are both used here: the component as loaded, with its SelectedCard kept,
    // goes to standard output, and the refusal goes to standard error with exit code 1.
    const TToolRun run = RunTool(directory.Path(), {"form", "load", form});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Err, "dravik: card " + std::string(card) + " is not served: the driver serves 2 cards (NCards 2)\n");
    EXPECT_NE(run.Out.find(std::string("  K: Active False, SelectedCard ") + card + ": card " + card + " is not served"),
              std::string::npos)
        << run.Out;
  }
}

// A block that says it serves more cards than a block holds is served as its four.
TEST(DravikToolCards, ABlockWithMoreThanFourCardsIsServedAsFour) {
  TTempDir directory;
  TDaemonProcess daemon(directory.Path(), {});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  // After WaitReady, because it changes the block of a running daemon. The 9 shows up again in the
  // status below.
  ASSERT_TRUE(Testing::StoreBlockNCards(directory.Path() + "/DRAVIK.VXD", 9));
  const TToolRun status = RunTool(directory.Path(), {"status"});
  ASSERT_EQ(status.ExitCode, 0) << status.Err;
  // The header shows the number as stored, 9, while the list of cards ends at card 3. The stored
  // number is reported, and the limit of four applies to what is served.
  EXPECT_NE(status.Out.find("NCards 9"), std::string::npos) << status.Out;
  EXPECT_NE(status.Out.find("Card 3: Port"), std::string::npos) << status.Out;
  EXPECT_EQ(status.Out.find("Card 4"), std::string::npos) << status.Out;
  EXPECT_EQ(RunTool(directory.Path(), {"read", "port", "3"}).Out, "0x330\n") << "card 3 is served";
  // The command line takes cards 0 to 3 alone; a form may select any index, and is refused
  // with the four cards the driver serves.
  const std::string form = directory.Path() + "/card.form";
  ASSERT_TRUE(Testing::WriteWholeFile(form, "object Form1: TForm\n  object K: TKM2208\n    SelectedCard = 5\n  end\nend\n"));
  const TToolRun load = RunTool(directory.Path(), {"form", "load", form});
  EXPECT_EQ(load.ExitCode, 1);
  // Both numbers appear: 4 is what the driver is taken to serve, 9 is what the block says.
  EXPECT_EQ(load.Err, "dravik: card 5 is not served: the driver serves 4 cards (NCards 9)\n");
  // Watch shows the four cards, each served, and none beyond.
  const TToolRun watch = RunTool(directory.Path(), {"watch", "--count", "1"});
  ASSERT_EQ(watch.ExitCode, 0) << watch.Err;
  for (const char* card : {"0", "1", "2", "3"})
    EXPECT_NE(watch.Out.find(std::string("card ") + card + "  Active"), std::string::npos) << watch.Out;
  EXPECT_EQ(watch.Out.find("card 4"), std::string::npos) << watch.Out;
  // With NCards 9 each of the four cards counts as served, so the mark that the two-card test
  // looks for must not appear.
  EXPECT_EQ(watch.Out.find("not served"), std::string::npos) << watch.Out;
}

// Exit code 2 stands for a command line that cannot be run, as against 1 for a command that was
// run and failed. The table drives one loop, so a new option or subcommand needs only a row.
TEST(DravikToolArguments, EveryBadCommandLineExitsTwoWithOneLineNamingTheArgumentAndTheFormExpected) {
  // No driver in this directory: a bad line is refused before the library is loaded (no
  // library message). Each line begins with the subcommand, then names the argument with the
  // text given, then what was expected.
  TTempDir empty;
  // One command line and the message it must give. Arguments leaves out the program's name.
  struct TCase {
    std::vector<std::string> Arguments;
    std::string Line;  // the whole line, or its beginning when it ends in "..."
  };
  // Look at what fails in rows that seem alike. CHANNEL '0x10' is good hexadecimal for 16 and
  // fails the range of 0 to 15, while VOLTS '0x10' fails because volts take no hexadecimal. Many
  // of the numbers sit one past their limit: 256 for a byte, 0x10000 for a word, 0x100000000 for
  // 32 bits, 61 seconds for 60.
  const TCase cases[] = {
      // The tool itself: unknown subcommands and options, the global options.
      {{"frobnicate"}, "dravik: 'frobnicate': expected a subcommand: status, activate, ..."},
      {{"--frob"}, "dravik: '--frob': expected an option of dravik (see dravik --help)"},
      {{"--scenario"}, "dravik: --scenario missing its value: expected the scenario FILE ..."},
      {{"--simulate", "--scenario", "no-such.scenario", "status"},
       "dravik status: --scenario 'no-such.scenario': expected an existing file (there is none)"},
      {{"--scenario", "/dev/null", "status"}, "dravik status: --scenario: expected together with --simulate"},
      {{"status", "--frob"}, "dravik status: '--frob': expected an option of dravik status (see dravik status --help)"},
      {{"status", "extra"}, "dravik status: 'extra': expected nothing more (dravik status)"},
      {{"activate"}, "dravik activate: STATE missing: expected on or off"},
      {{"activate", "sideways"}, "dravik activate: STATE 'sideways': expected on or off"},
      // write and read: cards, channels in decimal or hex, volts in decimal only.
      {{"write"}, "dravik write: subcommand missing: expected one of ao, do"},
      {{"write", "ao", "9", "1", "2"}, "dravik write ao: CARD '9': expected a whole number from 0 to 3"},
      {{"write", "ao", "0", "0x10", "1"}, "dravik write ao: CHANNEL '0x10': expected a whole number from 0 to 15"},
      {{"write", "ao", "0", "1", "abc"}, "dravik write ao: VOLTS 'abc': expected a decimal number, such as 2.5 or -1e-3"},
      {{"write", "ao", "0", "1", "0x10"}, "dravik write ao: VOLTS '0x10': expected a decimal number, ..."},
      {{"write", "ao", "0", "1", "nan"}, "dravik write ao: VOLTS 'nan': expected a decimal number, ..."},
      {{"write", "ao", "0", "1", "inf"}, "dravik write ao: VOLTS 'inf': expected a decimal number, ..."},
      {{"write", "ao", "0", "1"}, "dravik write ao: VOLTS missing: expected volts, a decimal number, ..."},
      {{"write", "do", "0", "-1", "on"}, "dravik write do: CHANNEL '-1': expected a whole number from 0 to 15"},
      {{"write", "do", "0", "1", "maybe"}, "dravik write do: STATE 'maybe': expected on or off"},
      {{"read"}, "dravik read: subcommand missing: expected one of ai, di, counter, time, port"},
      {{"read", "-x"}, "dravik read: '-x': expected an option of dravik read (see dravik read --help)"},
      {{"settings", "--frob"}, "dravik settings: '--frob': expected an option of dravik settings (see dravik settings --help)"},
      {{"-x"}, "dravik: '-x': expected an option of dravik (see dravik --help)"},
      {{"read", "volts", "0"}, "dravik read: 'volts': expected a subcommand: ai, di, counter, time, port"},
      {{"read", "ai", "x", "1"}, "dravik read ai: CARD 'x': expected a whole number from 0 to 3 (decimal, or hex with 0x)"},
      {{"read", "ai", "0"}, "dravik read ai: CHANNEL missing: expected channel 0 to 15"},
      {{"read", "di", "0", "8"}, "dravik read di: CHANNEL '8': expected a whole number from 0 to 7"},
      {{"read", "port", "0", "3"}, "dravik read port: '3': expected nothing more (dravik read port CARD)"},
      {{"read", "counter"}, "dravik read counter: CARD missing: expected card 0 to 3"},
      {{"lamp"}, "dravik lamp: --png missing: expected the PNG file to write"},
      {{"lamp", "--png", "x.png", "--scale", "0"}, "dravik lamp: --scale '0': expected a whole number from 1 to 64"},
      {{"callback"}, "dravik callback: VALUE missing: expected 0 to 4294967295, or 0x0 to 0xFFFFFFFF"},
      {{"callback", "-1"}, "dravik callback: VALUE '-1': expected a whole number from 0 to 4294967295"},
      {{"callback", "0x100000000"}, "dravik callback: VALUE '0x100000000': expected a whole number from 0 to 4294967295"},
      {{"update", "now"}, "dravik update: 'now': expected nothing more (dravik update)"},
      // settings and save.
      {{"settings", "frob"}, "dravik settings: 'frob': expected a subcommand: range, default"},
      {{"settings", "default", "0", "abc"}, "dravik settings default: WORD 'abc': expected a whole number from 0 to 65535 ..."},
      {{"settings", "default", "0", "0x10000"}, "dravik settings default: WORD '0x10000': expected a whole number from 0 to 65535"},
      {{"settings", "range", "0", "0", "256"}, "dravik settings range: CODE '256': expected a whole number from 0 to 255"},
      {{"settings", "range", "4", "0", "1"}, "dravik settings range: CARD '4': expected a whole number from 0 to 3"},
      {{"save", "now"}, "dravik save: 'now': expected nothing more (dravik save)"},
      // watch, record, demo, serve.
      {{"watch", "--card", "7"}, "dravik watch: --card '7': expected a whole number from 0 to 3"},
      {{"watch", "--count"}, "dravik watch: --count missing its value: expected end after N refreshes ..."},
      {{"watch", "--interval", "0x1"}, "dravik watch: --interval '0x1': expected a decimal number from 0.02 to 60"},
      {{"record", "--rate", "1", "--duration", "1"}, "dravik record: --channels missing: expected CARD:CHANNELS ..."},
      {{"record", "--channels", "9:0", "--rate", "1", "--duration", "1"},
       "dravik record: --channels '9:0': card '9' is not 0 to 3"},
      {{"record", "--channels", "0:0", "--rate", "0", "--duration", "1"},
       "dravik record: --rate '0': expected a decimal number from 0.001 to 100000"},
      {{"demo", "--seconds", "61"}, "dravik demo: --seconds '61': expected a decimal number from 0 to 60"},
      {{"demo", "--form", "no-such.form"}, "dravik demo: --form 'no-such.form': expected an existing file (there is none)"},
      {{"serve", "--listen"}, "dravik serve: --listen missing its value: expected HOST:PORT ..."},
      // The forms and the package.
      {{"form"}, "dravik form: subcommand missing: expected one of store, load, convert"},
      {{"form", "store"}, "dravik form store: FILE missing: expected the form file to write"},
      {{"form", "store", "a", "b"}, "dravik form store: 'b': expected nothing more (dravik form store FILE)"},
      {{"form", "load", "x.form", "--handler"}, "dravik form load: --handler missing its value: expected a published ..."},
      {{"form", "convert", "x.form"}, "dravik form convert: OUT missing: expected the form file to write"},
      {{"form", "convert", "x.form", "y.dfm", "--to", "xml"}, "dravik form convert: --to 'xml': expected text or binary"},
      {{"palette", "all"}, "dravik palette: 'all': expected nothing more (dravik palette)"},
      {{"resources", "--package"}, "dravik resources: --package missing its value: expected the package module ..."},
  };
  for (const TCase& test : cases) {
    // Only for the trace, so that a failure names its row.
    std::string command;
    for (const std::string& argument : test.Arguments) command += argument + " ";
    SCOPED_TRACE(command);
    const TToolRun run = RunTool(empty.Path(), test.Arguments);
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_TRUE(run.Out.empty()) << run.Out;
    const std::vector<std::string> lines = Lines(run.Err);
    // Exactly one line: a usage text or a second message would fail here. Fatal, as lines[0] is
    // read next.
    ASSERT_EQ(lines.size(), 1u) << run.Err;
    // The length is tested first because size() is unsigned: for a text shorter than three
    // characters, size() - 3 would wrap round to a huge position.
    const bool prefix = test.Line.size() > 3 && test.Line.compare(test.Line.size() - 3, 3, "...") == 0;
    // Both sides are cut to the length of the expected text without its dots. A message that is
    // too short still fails, since substr then returns all of it and the two differ.
    if (prefix)
      EXPECT_EQ(lines[0].substr(0, test.Line.size() - 3), test.Line.substr(0, test.Line.size() - 3));
    else
      EXPECT_EQ(lines[0], test.Line);
  }
}

// The bounds of a range are in it, and a number may carry its sign: none of these is a bad line.
TEST(DravikToolArguments, TheUpperBoundOfEachRangeAndALeadingPlusAreAccepted) {
  TTempDir empty;
  // Each row puts a number on the edge of its range or gives it a plus sign: 60 for the interval,
  // 10 V, 100000 for the recording rate, 20 and 1000 for the bridge.
  const std::vector<std::vector<std::string>> lines = {
      {"watch", "--interval", "60", "--count", "1"},
      {"watch", "--interval", "+0.5", "--count", "1"},
      {"write", "ao", "0", "0", "+2.5"},
      {"write", "ao", "0", "1", "10"},
      {"record", "--channels", "0:0", "--rate", "100000", "--duration", "0.001"},
      // No broker listens: the bridge runs, waiting for one, until it is stopped.
      {"bridge", "--broker", "mqtt://127.0.0.1:1", "--group", "g", "--node", "n", "--deadband", "20", "--rate", "1000"},
      {"bridge", "--broker", "mqtt://127.0.0.1:1", "--group", "g", "--node", "n", "--deadband", "+0.5", "--rate", "+2"},
  };
  for (const std::vector<std::string>& line : lines) {
    std::string command;
    for (const std::string& argument : line) command += argument + " ";
    SCOPED_TRACE(command);
    // This call reaches Testing::RunTool through the type of its first argument, as the local
    // RunTool takes a directory's name. The last argument of the environment turns the in-process
    // driver on, so the writes have a card to go to. The 1500 ms are there for rows such as the
    // bridge's, which do not end by themselves.
    const TToolRun run = RunTool(Testing::TToolEnvironment(empty.Path(), "", true), line, 1500ms);
    // Not 2 rather than 0: the question is whether the arguments were accepted, and a run that has
    // to be stopped need not end with 0.
    EXPECT_NE(run.ExitCode, 2) << run.Err;
    EXPECT_EQ(run.Err.find("expected"), std::string::npos) << run.Err;
    // A write also shows the number it understood, so "+2.5" must come back as 2.5 V and not
    // merely pass. line[4] is the VOLTS argument.
    if (line[0] == "write") {
      EXPECT_NE(run.Out.find(line[4] == "+2.5" ? ": 2.5 V" : ": 10 V"), std::string::npos) << run.Out;
    }
  }
}

TEST(DravikToolArguments, WholeNumbersAreDecimalOrHexAndALeadingZeroIsNoOctal) {
  TTempDir empty;
  // "010" tells the readings apart: decimal gives 10, shown as 0x000A, and octal would give 8,
  // shown as 0x0008. 65535 is the largest word that is accepted.
  for (const auto& [word, shown] : {std::pair{"010", "0x000A"}, std::pair{"0x10", "0x0010"}, std::pair{"65535", "0xFFFF"}}) {
    SCOPED_TRACE(word);
    const TToolRun run = RunTool(empty.Path(), {"settings", "default", "1", word});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    // The semicolon belongs to the comparison: it ends the word, so extra digits after it would
    // not pass.
    EXPECT_EQ(run.Out.rfind(std::string("card 1: default output ") + shown + ";", 0), 0u) << run.Out;
    EXPECT_TRUE(run.Err.empty()) << "the settings say nothing of the missing driver: " << run.Err;
  }
}

// Two voices share standard error: the library's message comes first, then the tool's own line
// with the reason and the remedy. The settings are not in the list, as they work without a driver.
TEST(DravikToolArguments, WithoutADriverEveryCommandButLampExitsOneWithTheLibrarysMessageAndTheToolsReason) {
  TTempDir empty;
  const std::vector<std::vector<std::string>> commands = {
      {"status"}, {"status", "--json"}, {"activate", "on"}, {"activate", "off"}, {"write", "ao", "0", "1", "2"},
      {"write", "do", "0", "1", "on"}, {"read", "ai", "0", "1"}, {"read", "port", "0"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : ""));
    const TToolRun run = RunTool(empty.Path(), command);
    EXPECT_EQ(run.ExitCode, 1);
    const std::vector<std::string> lines = Lines(run.Err);
    // The first line is common to all the commands, status included; the second is asked for only
    // after status has been skipped.
    ASSERT_GE(lines.size(), 1u) << run.Err;
    EXPECT_EQ(lines[0], "Could not open DRAVIK.VXD");
    // status says where it looked on its standard output; the others on standard error.
    if (command[0] == "status") continue;
    ASSERT_EQ(lines.size(), 2u) << run.Err;
    EXPECT_EQ(lines[1], "dravik: no driver: no daemon listens at " + empty.Path() + "/DRAVIK.VXD or " + empty.Path() +
                            "/DRAVIK; start dravikd with this device directory (DRAVIK_DEVICE_DIR), or add --simulate "
                            "for the in-process simulated driver");
  }
  // The run fails with exit code 1, yet its standard output is still complete JSON, so a script
  // can read why there is no driver.
  const nlohmann::ordered_json status = nlohmann::ordered_json::parse(RunTool(empty.Path(), {"status", "--json"}).Out);
  // A handle that was not opened shows as a number with all 32 bits set, while the missing block
  // shows as null.
  EXPECT_EQ(status["hDravikVxd"], 0xFFFFFFFFu);
  EXPECT_EQ(status["RTD"], nullptr);
  // Asked with contains, because indexing a const object with a key it lacks is undefined. The key
  // is left out altogether, not set to null.
  EXPECT_FALSE(status.contains("Header"));

  // The lamp without a driver is the red one, and no failure.
  const std::string path = empty.Path() + "/red.png";
  const TToolRun run = RunTool(empty.Path(), {"lamp", "--png", path});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  const std::optional<TPng> png = ReadPng(path);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->At(10, 10), (std::array<int, 3>{255, 0, 0}));

  // The arguments are well formed and only the writing fails, since the folder does not exist, so
  // the exit code is 1 and not 2.
  const TToolRun unwritable = RunTool(empty.Path(), {"lamp", "--png", empty.Path() + "/no/such/folder/x.png"});
  EXPECT_EQ(unwritable.ExitCode, 1);
  EXPECT_NE(unwritable.Err.find("cannot write"), std::string::npos) << unwritable.Err;
}

}  // namespace
