// Demo_test.cpp - dravik demo end to end.
// The example form starts the in-process simulated driver, card 2 is shown live, the lamp is painted, and
// nothing of the user's is touched.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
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

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The number just before `unit` in `line` ("274 pulses" gives 274 for " pulses").
double NumberBefore(const std::string& line, const std::string& unit) {
  const std::size_t end = line.find(unit);
  if (end == std::string::npos) return -1.0;
  const std::size_t start = line.rfind(' ', end - 1);
  return std::stod(line.substr(start + 1, end - start - 1));
}

TEST(DravikDemo, TheExampleFormStartsCardTwoWhichIsShownLiveAndItsLampPainted) {
  TTempDir files;
  // A daemon in the user's device directory must not take the demo's place.
  TDaemonProcess daemon(files.Path(), {});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  const std::string registry = files.Path() + "/registry.reg", png = files.Path() + "/lamp.png";
  const TToolRun run = RunTool({files.Path(), registry}, {"demo", "--seconds", "1", "--png", png});
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_TRUE(run.Err.empty()) << run.Err;
  const std::string& out = run.Out;
  EXPECT_TRUE(Has(out, "The driver: the in-process simulated driver (\\\\.\\DRAVIK.VXD, DRAVIK_SIMULATE=1, scenario "))
      << out;
  EXPECT_TRUE(Has(out, "Before the form: State 0, RunFlag 0: the lamp is red.\n")) << out;
  EXPECT_TRUE(Has(out, "  KM22081: Active True, SelectedCard 2. Active came first")) << out;
  EXPECT_TRUE(Has(out, "card 2 in volts (their counts by the range code): 0: 2.5 V (8192) 1: -1.25 V (61440) 3: 7.5 V "
                       "(24575)\n"))
      << out;
  EXPECT_TRUE(Has(out, "  digital outputs 15..0 of card 2: 1000000000001001\n")) << out;
  EXPECT_TRUE(Has(out, "  OnActivate (KM22081Activate) was bound after Active, so loading did not call it.\n")) << out;
  EXPECT_TRUE(Has(out, "After the form: State 3, RunFlag 1: the lamp is yellow.\n")) << out;

  // Two readings a second apart: the counters move; the inputs read the outputs back.
  std::vector<std::string> readings;
  for (const std::string& line : Lines(out))
    if (Has(line, " s after loading: ")) readings.push_back(line);
  ASSERT_EQ(readings.size(), 2u) << out;
  for (const std::string& reading : readings) {
    SCOPED_TRACE(reading);
    EXPECT_TRUE(Has(reading, ": lamp yellow, "));
    EXPECT_TRUE(Has(reading, ", digital inputs 7..0 00001001"));
  }
  EXPECT_GT(NumberBefore(readings[1], " pulses"), NumberBefore(readings[0], " pulses"));
  EXPECT_GT(NumberBefore(readings[1], " s, digital"), NumberBefore(readings[0], " s, digital") + 0.5);
  EXPECT_TRUE(Has(out, "  inputs 0-7 in volts:   +2.500  -1.250")) << out;
  EXPECT_TRUE(Has(out, "KM22081Activate called by KM22081\n")) << out;

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_file(&image, png.c_str()), 0) << png;
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0);
  EXPECT_EQ(image.width, 96u);
  const std::size_t centre = (40u * 96u + 40u) * 3u;  // pixel (10, 10) at scale 4
  EXPECT_EQ(std::vector<unsigned char>(pixels.begin() + centre, pixels.begin() + centre + 3),
            (std::vector<unsigned char>{255, 255, 0}));

  const std::vector<std::string> lines = Lines(out);
  ASSERT_GE(lines.size(), 2u);
  // What moved: the inputs the scenario drives and the counters; the digital inputs read back
  // outputs that stayed as the form set them.
  EXPECT_EQ(lines[lines.size() - 2],
            "You saw: a stored form start acquisition on card 2 through a TKM2208, its analog inputs, pulse count and "
            "counting time move, its lamp turn yellow. Its digital inputs stood still.");
  EXPECT_EQ(lines.back().rfind("Next: ", 0), 0u);
  EXPECT_TRUE(Has(lines.back(), "dravikd in one terminal, ")) << lines.back();
  EXPECT_TRUE(Has(lines.back(), " watch in another")) << lines.back();

  // Nothing of the user's: the daemon's cards were not started, the registry file not made.
  const TToolRun status = RunTool({files.Path()}, {"status", "--json"});
  EXPECT_EQ(nlohmann::ordered_json::parse(status.Out, nullptr, false)["Header"]["State"], 0);
  EXPECT_FALSE(ReadWholeFile(registry).has_value());
}

TEST(DravikDemo, AnotherFormOrABadOneIsLoadedOrNamedWithItsPlace) {
  TTempDir files;
  const std::string form = files.Path() + "/plain.form";
  ASSERT_TRUE(Testing::WriteWholeFile(form, "object Form1: TForm\n  object Card: TKM2208\n    SelectedCard = 1\n"
                                            "    DigitalOut.Output02 = True\n  end\nend\n"));
  TToolRun run = RunTool({files.Path()}, {"demo", "--form", form, "--seconds", "0", "--png", files.Path() + "/l.png"});
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_TRUE(Has(run.Out, "  Card: Active False, SelectedCard 1. The form asks for no acquisition")) << run.Out;
  EXPECT_TRUE(Has(run.Out, "all 0 V\n  digital outputs 15..0 of card 1: 0000000000000010\n")) << run.Out;
  EXPECT_TRUE(Has(run.Out, "You saw: a stored form load onto card 1 through a TKM2208; it asked for no acquisition"))
      << run.Out;

  ASSERT_TRUE(Testing::WriteWholeFile(form, "object F: TF\n  object K: TKM2208\n    NoSuch = 1\n  end\nend\n"));
  run = RunTool({files.Path()}, {"demo", "--form", form, "--png", files.Path() + "/l.png"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Err, "dravik: " + form + ":3:5: unknown property \"NoSuch\" of TKM2208\n");

  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"demo", "--form", files.Path() + "/none.form"}, {"demo", "--seconds", "-1"}, {"demo", "--seconds", "x"}}) {
    SCOPED_TRACE(arguments[1]);
    run = RunTool({files.Path()}, arguments);
    EXPECT_EQ(run.ExitCode, 2);
    ASSERT_EQ(Lines(run.Err).size(), 1u) << run.Err;
    EXPECT_TRUE(Has(run.Err, arguments[1])) << run.Err;
  }
  // A card index outside the four records: the form loads, the component keeps it, and the demo
  // says what it means and shows no card (its outputs and conversions are never reached).
  for (const char* card : {"-1", "4", "7", "100000"}) {
    SCOPED_TRACE(card);
    ASSERT_TRUE(Testing::WriteWholeFile(form, std::string("object Form1: TForm\n  object Card: TKM2208\n    Active = True\n"
                                                          "    SelectedCard = ") + card +
                                                  "\n    AnalogOut.Output01 = 2.5\n  end\nend\n"));
    run = RunTool({files.Path()}, {"demo", "--form", form, "--seconds", "0", "--png", files.Path() + "/l.png"});
    EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
    EXPECT_EQ(run.Err, "dravik: card " + std::string(card) + " is not served: the driver serves 4 cards (NCards 4)\n");
    EXPECT_TRUE(Has(run.Out, std::string("  Card: Active True, SelectedCard ") + card + ": card " + card +
                                 " is not served: the driver serves 4 cards (NCards 4); the component reads 0 from it and "
                                 "writes nothing to it.\n"))
        << run.Out;
    EXPECT_FALSE(Has(run.Out, "after loading")) << run.Out;
  }

  // Card 3 of a simulated driver that serves two.
  ASSERT_TRUE(Testing::WriteWholeFile(files.Path() + "/two.scenario", "[driver]\nncards = 2\n"));
  ASSERT_TRUE(Testing::WriteWholeFile(form, "object Form1: TForm\n  object Card: TKM2208\n    SelectedCard = 3\n  end\nend\n"));
  Testing::TToolEnvironment twoCards{files.Path()};
  twoCards.More.emplace_back("DRAVIK_SCENARIO", files.Path() + "/two.scenario");
  run = RunTool(twoCards, {"demo", "--form", form, "--seconds", "0", "--png", files.Path() + "/l.png"});
  EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
  EXPECT_EQ(run.Err, "dravik: card 3 is not served: the driver serves 2 cards (NCards 2)\n");
  EXPECT_TRUE(Has(run.Out, "SelectedCard 3: card 3 is not served: the driver serves 2 cards (NCards 2); the component "
                           "reads and writes its record, which no card fills.\n"))
      << run.Out;

  run = RunTool({files.Path()}, {"demo", "--png", files.Path() + "/no/such/lamp.png", "--seconds", "0"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_TRUE(Has(run.Err, "cannot write")) << run.Err;
}

// Without --png, run in a folder of the user's, with a form of another card: the folder gets
// nothing (the picture goes to a new file of the temporary folder, named on screen), and the
// last lines say what of that card moved and what stood still (the demo's scenario moves the
// inputs of card 2 only).
TEST(DravikDemo, WritesNothingWhereItRunsAndSaysWhatMovedOfTheCardShown) {
  TTempDir files, here, temporary;
  const std::string form = files.Path() + "/card1.form";
  ASSERT_TRUE(Testing::WriteWholeFile(form, "object Form1: TForm\n  object Card: TKM2208\n    Active = True\n"
                                            "    SelectedCard = 1\n  end\nend\n"));
  struct TCase {
    const char* Seconds;
    std::string Saw;  // the end of the "You saw:" line
  };
  const TCase cases[] = {
      {"1", ", its pulse count and counting time move, its lamp turn yellow. Its analog inputs and digital inputs "
            "stood still."},
      {"0", ", its lamp turn yellow. One reading only (--seconds 0): nothing could be seen to move."},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Seconds);
    // The tool run from `here`, as a user runs it in a folder of theirs.
    const Testing::TProgramRun run = Testing::RunProgram(
        "/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" demo --form \"$3\" --seconds \"$4\"", "sh", here.Path(),
                    DRAVIK_TOOL_PATH, form, test.Seconds},
        {"TMPDIR=" + temporary.Path(), "DRAVIK_DEVICE_DIR=" + files.Path(), "DRAVIK_REGISTRY=" + files.Path() + "/r.reg",
         "DRAVIK_SIMULATE", "DRAVIK_SCENARIO"});
    ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
    EXPECT_TRUE(std::filesystem::is_empty(here.Path())) << "the folder it ran in got a file";
    std::smatch named;
    const std::string out = run.Out;
    ASSERT_TRUE(std::regex_search(out, named,
                                  std::regex("The lamp, as the component paints it: (" + temporary.Path() +
                                             "/dravik-demo-lamp-[A-Za-z0-9]{6}\\.png) \\(96 x 96, yellow\\)\\.\n")))
        << out;
    EXPECT_EQ(ReadWholeFile(named[1]).value_or("").substr(1, 3), "PNG") << named[1];
    const std::vector<std::string> lines = Lines(out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "You saw: a stored form start acquisition on card 1 through a TKM2208" + test.Saw);
  }
}

// Ended by Ctrl-C while it shows the card, or by a reader that goes away, the demo removes its
// folder first and then ends as the signal means.
TEST(DravikDemo, ASignalOrAClosedPipeEndsItWithItsFolderRemoved) {
  TTempDir temporary, files;
  const auto folders = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temporary.Path())) names.push_back(entry.path().string());
    return names;
  };
  const std::vector<std::string> environment{"TMPDIR=" + temporary.Path(), "DRAVIK_DEVICE_DIR", "DRAVIK_REGISTRY",
                                             "DRAVIK_SIMULATE", "DRAVIK_SCENARIO"};
  const std::vector<std::string> arguments{"demo", "--seconds", "30", "--png", files.Path() + "/lamp.png"};

  // Ctrl-C: SIGINT once the card is shown.
  const std::string out = files.Path() + "/out";
  const pid_t pid = Testing::SpawnProgram(DRAVIK_TOOL_PATH, arguments, environment, out, files.Path() + "/err");
  ASSERT_GT(pid, 0);
  for (int wait = 0; wait < 1000 && !Has(ReadWholeFile(out).value_or(""), " s after loading"); ++wait)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(folders().size(), 1u) << "the demo's own folder while it runs";
  kill(pid, SIGINT);
  Testing::TChildResult result = Testing::WaitChild(pid, 10s);
  EXPECT_FALSE(result.Exited);
  EXPECT_EQ(result.Signal, SIGINT);
  EXPECT_TRUE(folders().empty()) << folders().front();

  // A closed pipe: the reader takes the first lines of the card, then goes.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t piped = fork();
  if (piped == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    setenv("TMPDIR", temporary.Path().c_str(), 1);
    for (const char* name : {"DRAVIK_DEVICE_DIR", "DRAVIK_REGISTRY", "DRAVIK_SIMULATE", "DRAVIK_SCENARIO"}) unsetenv(name);
    std::vector<char*> argv{const_cast<char*>(DRAVIK_TOOL_PATH)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  std::string read;
  char buffer[4096];
  while (!Has(read, " s after loading")) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    read.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  result = Testing::WaitChild(piped, 10s);
  EXPECT_FALSE(result.Exited);
  EXPECT_EQ(result.Signal, SIGPIPE);
  EXPECT_TRUE(folders().empty()) << folders().front();
}

}  // namespace
