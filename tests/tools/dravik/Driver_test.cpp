// Driver_test.cpp - the dravik tool's driver channel end to end.
// Which driver a command reached and why none, update, callback, and the options of every command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DravikVersion.h"
#include "ToolRun.h"

namespace {

using namespace std::chrono_literals;
using Testing::Lines;
using Testing::RunTool;
using Testing::TDaemonProcess;
using Testing::TTempDir;
using Testing::TToolEnvironment;
using Testing::TToolRun;

// With exceptions switched off, parse returns a discarded value for bad text, and the check can
// then print what the tool wrote. The exit code is left to the caller, because several tests read
// the JSON of a run that fails on purpose.
nlohmann::ordered_json Json(const TToolRun& run) {
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(run.Out, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << run.Out;
  return json;
}

// For SCOPED_TRACE only. Each argument is followed by a blank, the last one too, which does no
// harm in a trace.
std::string Join(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += argument + " ";
  return text;
}

// The tool against a dravikd of its own.
class DravikDriver : public ::testing::Test {
protected:
  // If the daemon does not get ready, the fatal failure skips the test body and shows the daemon's
  // output.
  void SetUp() override {
    Daemon = std::make_unique<TDaemonProcess>(Directory.Path(), std::vector<std::string>{});
    ASSERT_TRUE(Daemon->WaitReady()) << Daemon->Output();
  }

  // With simulate set, the tool may use the in-process driver through its environment, as
  // DRAVIK_SIMULATE=1 does, and not through the --simulate option. The tests tell the two ways
  // apart.
  TToolRun Run(const std::vector<std::string>& arguments, bool simulate = false) {
    return RunTool({Directory.Path(), "", simulate}, arguments);
  }

  // Comes before Daemon so that it is destroyed after it.
  TTempDir Directory;
  std::unique_ptr<TDaemonProcess> Daemon;
};

TEST_F(DravikDriver, StatusNamesTheDaemonsSocket) {
  const nlohmann::ordered_json status = Json(Run({"status", "--json"}));
  // A reference into status, which lives to the end of the test. Binding it to Json(...)["Driver"]
  // directly would leave it pointing into a temporary that is gone.
  const nlohmann::ordered_json& driver = status["Driver"];
  EXPECT_EQ(driver["Route"], "daemon");
  EXPECT_EQ(driver["DeviceName"], "\\\\.\\DRAVIK.VXD");
  EXPECT_EQ(driver["Path"], Directory.Path() + "/DRAVIK.VXD");
  // One entry for each name tried. The first name was answered, so the second, without the
  // extension, was not tried at all.
  ASSERT_EQ(driver["Opens"].size(), 1u);
  EXPECT_EQ(driver["Opens"][0]["Route"], "daemon");
  EXPECT_EQ(driver["Opens"][0]["Error"], nullptr);

  // Asked for the simulated driver, the daemon still comes first; a scenario then goes unused.
  const TToolRun run = Run({"--simulate", "--scenario", EXAMPLE_SCENARIO, "status", "--json"});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  // An unused scenario is no failure: the exit code stays 0, the JSON on standard output is
  // unharmed, and the remark goes to standard error.
  EXPECT_EQ(Json(run)["Driver"]["Route"], "daemon");
  EXPECT_EQ(run.Err, std::string("dravik: --scenario ") + EXAMPLE_SCENARIO + " is not used: the daemon at " +
                         Directory.Path() + "/DRAVIK.VXD answered first\n");
}

TEST_F(DravikDriver, ADeviceDirectoryOpenToOthersReachesNoDriverAndSaysWhy) {
  // Before, DRAVIK_SIMULATE=1 gave the in-process driver's cards here without a word.
  ASSERT_EQ(chmod(Directory.Path().c_str(), 0755), 0);
  // The daemon from SetUp is still running in this directory, and the in-process driver is allowed
  // as well. Neither may be used once the directory's mode is wrong.
  TToolRun run = Run({"status", "--json"}, /*simulate=*/true);
  EXPECT_EQ(run.ExitCode, 1);
  const nlohmann::ordered_json status = Json(run);
  EXPECT_EQ(status["RTD"], nullptr);
  EXPECT_EQ(status["Driver"]["Route"], "none");
  // Both device names are tried, and both fail for the same reason. Path is then the directory
  // itself and not a socket in it, since the check comes before any socket.
  ASSERT_EQ(status["Driver"]["Opens"].size(), 2u);
  for (const auto& open : status["Driver"]["Opens"]) {
    EXPECT_EQ(open["Route"], "device directory refused");
    EXPECT_EQ(open["Path"], Directory.Path());
    EXPECT_NE(open["Error"].get<std::string>().find("its mode is 0755, not 0700"), std::string::npos) << open;
  }
  // The same refusal as a person sees it: a command other than status gives the reason on the
  // second line of standard error, after the library's message.
  run = Run({"read", "ai", "0", "1"}, /*simulate=*/true);
  EXPECT_EQ(run.ExitCode, 1);
  const std::vector<std::string> lines = Lines(run.Err);
  ASSERT_EQ(lines.size(), 2u) << run.Err;
  EXPECT_EQ(lines[1], "dravik: no driver: the device directory " + Directory.Path() +
                          " is refused: its mode is 0755, not 0700; it must be a directory of yours with mode 0700 "
                          "(or choose another with DRAVIK_DEVICE_DIR)");
  // Gives the directory back the mode it had before the fixture is taken down.
  ASSERT_EQ(chmod(Directory.Path().c_str(), 0700), 0);
}

TEST_F(DravikDriver, UpdateSendsTheRequestAndCallbackStoresItsValue) {
  TToolRun run = Run({"update"});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "DravikUpdate: status 1, RTD a block\n");

  // A small decimal number, hexadecimal, the largest 32-bit value written in decimal, and 0. The
  // last one shows that a value already stored can be set back to zero.
  const struct {
    const char* Value;
    std::uint32_t Stored;
  } values[] = {{"42", 42}, {"0xDEADBEEF", 0xDEADBEEF}, {"4294967295", 0xFFFFFFFF}, {"0", 0}};
  for (const auto& value : values) {
    SCOPED_TRACE(value.Value);
    run = Run({"callback", value.Value});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    // The longest text is "CallBack 0x", eight digits and a newline, 20 characters and the
    // terminating zero, so 32 bytes are enough.
    char expected[32];
    std::snprintf(expected, sizeof expected, "CallBack 0x%08X\n", value.Stored);
    EXPECT_EQ(run.Out, expected);
    // The value is in the daemon's block, for the driver and every other client.
    EXPECT_EQ(Json(Run({"status", "--json"}))["Header"]["CallBack"], value.Stored);
  }
}

TEST(DravikDriverRoutes, TheInProcessDriverAndNoneAreNamedWithWhereNoDaemonWas) {
  TTempDir empty;
  // By the environment and by --simulate alike.
  for (const bool byOption : {false, true}) {
    SCOPED_TRACE(byOption ? "--simulate" : "DRAVIK_SIMULATE=1");
    // Both ways must give the same JSON: the option with a plain environment, or the environment's
    // flag with no option.
    const TToolRun run = byOption ? RunTool({empty.Path()}, {"--simulate", "status", "--json"})
                                  : RunTool({empty.Path(), "", true}, {"status", "--json"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    // A copy, not a reference, because the object that Json returns ends with this statement.
    const nlohmann::ordered_json driver = Json(run)["Driver"];
    EXPECT_EQ(driver["Route"], "in-process driver");
    // The in-process driver has no socket, so there is no path to name.
    EXPECT_EQ(driver["Path"], nullptr);
    EXPECT_EQ(driver["Opens"][0]["Route"], "in-process driver");
  }
  TToolRun run = RunTool({empty.Path()}, {"--simulate", "status"});
  // The route is the second line of the text. at() throws if the output is shorter, which fails
  // the test cleanly where [] would read past the end.
  EXPECT_EQ(Lines(run.Out).at(1), "Route: the in-process simulated driver (\\\\.\\DRAVIK.VXD, DRAVIK_SIMULATE=1, no "
                                  "daemon at " + empty.Path() + "/DRAVIK.VXD)");

  run = RunTool({empty.Path()}, {"status", "--json"});
  EXPECT_EQ(run.ExitCode, 1);
  const nlohmann::ordered_json driver = Json(run)["Driver"];
  EXPECT_EQ(driver["Route"], "none");
  EXPECT_EQ(driver["DeviceName"], nullptr);
  // Without a driver both names are tried, DRAVIK.VXD first and then DRAVIK, and each attempt
  // keeps its own path and error. DeviceName is null above because neither of them opened.
  ASSERT_EQ(driver["Opens"].size(), 2u);
  EXPECT_EQ(driver["Opens"][0]["DeviceName"], "\\\\.\\DRAVIK.VXD");
  EXPECT_EQ(driver["Opens"][1]["DeviceName"], "\\\\.\\DRAVIK");
  for (int open = 0; open < 2; ++open) {
    EXPECT_EQ(driver["Opens"][open]["Route"], "no daemon");
    EXPECT_EQ(driver["Opens"][open]["Path"], empty.Path() + (open == 0 ? "/DRAVIK.VXD" : "/DRAVIK"));
    // Only that there is a text: its wording is left open here.
    EXPECT_TRUE(driver["Opens"][open]["Error"].is_string());
  }
  // A directory that is not there is said so.
  run = RunTool({empty.Path() + "/cards"}, {"status"});
  EXPECT_EQ(Lines(run.Out).at(1), "Route: none: no daemon listens at " + empty.Path() + "/cards/DRAVIK.VXD or " +
                                      empty.Path() + "/cards/DRAVIK (the device directory " + empty.Path() +
                                      "/cards does not exist); start dravikd with this device directory "
                                      "(DRAVIK_DEVICE_DIR), or add --simulate for the in-process simulated driver");

  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"update"}, {"callback", "1"}}) {
    SCOPED_TRACE(command[0]);
    // Both commands have a result to print when they succeed, so standard output must stay empty
    // when there is no block to act on.
    run = RunTool({empty.Path()}, command);
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_TRUE(run.Out.empty()) << run.Out;
  }
}

TEST(DravikDriverRoutes, AScenarioShapesTheInProcessDriver) {
  TTempDir files;
  const std::string scenario = files.Path() + "/inputs.scenario";
  ASSERT_TRUE(Testing::WriteWholeFile(scenario, "[card 2]\nad5 = constant 2.5\n"));
  TToolRun run = RunTool({files.Path()}, {"--simulate", "--scenario", scenario, "read", "ai", "2", "5"});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  // A count is 10/32767 V, about 0.0003 V, and 2.5 V falls between counts 8191 and 8192. The value
  // read is therefore near 2.5 and not equal to it, and the tolerance is about three counts.
  EXPECT_NEAR(std::stod(run.Out), 2.5, 1e-3);

  // A scenario that does not read is the in-process driver's own message; nothing opens.
  ASSERT_TRUE(Testing::WriteWholeFile(scenario, "[card 2]\nad5 = constant eleven\n"));
  // The command line is good, as the file exists, so the exit code is 1: the fault is found when
  // the driver reads the scenario.
  run = RunTool({files.Path()}, {"--simulate", "--scenario", scenario, "read", "ai", "2", "5"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Err.find(scenario + ":2:"), std::string::npos) << run.Err;
}

TEST(DravikDriverOptions, VersionHelpAndTheEnvironmentEverywhere) {
  TTempDir empty;
  // --version is taken before or after the subcommand, and it wins over arguments that are
  // missing: "write ao --version" has no card, channel or volts. No driver is needed either.
  const std::vector<std::vector<std::string>> commands = {
      {"--version"}, {"status", "--version"}, {"watch", "--version"}, {"record", "--version"},
      {"write", "ao", "--version"}, {"settings", "range", "--version"}, {"--version", "callback"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(Join(command));
    const TToolRun run = RunTool({empty.Path()}, command);
    EXPECT_EQ(run.ExitCode, 0);
    // The macro is a string literal, joined with its neighbours when this is compiled, so tool and
    // test must be built with the same version header.
    EXPECT_EQ(run.Out, "dravik " DRAVIK_VERSION_STRING "\n");
    EXPECT_TRUE(run.Err.empty()) << run.Err;
  }
  const TToolRun help = RunTool({empty.Path()}, {"--help"});
  EXPECT_EQ(help.ExitCode, 0);
  // Looks for the names only, so the help may be reworded as long as each variable, option and
  // command in the list is still mentioned.
  for (const char* named : {"DRAVIK_DEVICE_DIR", "DRAVIK_SIMULATE", "DRAVIK_SCENARIO", "DRAVIK_REGISTRY", "--simulate",
                            "--scenario", "--version", "demo", "watch", "record", "settings", "save", "update",
                            "callback", "Exit codes"})
    EXPECT_NE(help.Out.find(named), std::string::npos) << named;
}

TEST(DravikDriverOptions, BadCommandLinesExitTwoWithOneLineNamingTheArgument) {
  TTempDir empty;
  // Named is a piece of the message and not the whole of it: the test holds to which argument is
  // blamed and leaves the wording free.
  struct TCase {
    std::vector<std::string> Arguments;
    const char* Named;
  };
  // 4294967296 is 2 to the power of 32, one more than callback can store. In the last row the
  // scenario exists, and the message must name the option that is missing beside it, --simulate.
  const TCase cases[] = {
      {{"callback"}, "VALUE"},
      {{"callback", "4294967296"}, "VALUE"},
      {{"callback", "-1"}, "VALUE"},
      {{"callback", "forty"}, "VALUE"},
      {{"update", "now"}, "now"},
      {{"--scenario", "/no/such/file", "--simulate", "status"}, "--scenario"},
      {{"--scenario", EXAMPLE_SCENARIO, "status"}, "--simulate"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(Join(test.Arguments));
    const TToolRun run = RunTool({empty.Path()}, test.Arguments);
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_TRUE(run.Out.empty()) << run.Out;
    const std::vector<std::string> lines = Lines(run.Err);
    // One line and no more, and fatal because lines[0] is used below.
    ASSERT_EQ(lines.size(), 1u) << run.Err;
    EXPECT_EQ(lines[0].rfind("dravik", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(test.Named), std::string::npos) << lines[0];
  }
}

}  // namespace
