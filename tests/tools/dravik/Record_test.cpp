// Record_test.cpp - dravik record end to end against dravikd.
// The rows, their timestamps, what it says about the rate, and channel lists that do not read.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>
#include <functional>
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

// A simulated driver, dravikd, runs in a temporary folder, and dravik record is run against it,
// either to its end or as a background process that the test signals. The rows are then read back
// from the CSV file or standard output, split at the commas and checked against the values, rates
// and scan counts the daemon was started with. Row counts follow from rate times duration plus one
// header line, whereas elapsed scans and times are checked with wide bounds, because they depend
// on the machine's load. The argument tests at the end need no daemon: they tell exit code 2, for
// a command line that does not read, from 1, for a good one that cannot be carried out.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream stream(line);
  // getline keeps an empty field between two commas but gives none after a closing comma: "1,,2"
  // yields three fields, "1,2," yields two. A row with nothing in its last column therefore comes
  // out one short of the count a test expects.
  for (std::string field; std::getline(stream, field, ',');) fields.push_back(field);
  return fields;
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS.uuuuuuZ", or NaN when it is not that.
double WallSeconds(const std::string& text) {
  tm utc{};
  int microseconds = -1;
  char zone = 0;
  // The length is checked because sscanf takes shorter numbers and ignores what follows its last
  // conversion. Nineteen characters up to the seconds, a point, six digits and the Z make 27; the
  // eight conversions are six for the date and time, the microseconds and the zone.
  if (text.size() != 27 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6d%c", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                  &utc.tm_min, &utc.tm_sec, &microseconds, &zone) != 8 ||
      zone != 'Z')
    return std::nan("");
  // A tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  // timegm takes the fields as UTC, where mktime would apply the machine's time zone. At
  // present-day values a double resolves about a quarter of a microsecond, so neighbouring stamps
  // stay distinct.
  return static_cast<double>(timegm(&utc)) + microseconds / 1e6;
}

std::string Join(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += argument + " ";
  return text;
}

// The tool against a dravikd of its own; `arguments` for the daemon.
class DravikRecord : public ::testing::Test {
protected:
  // Returns void because the ASSERT macros leave the function with a plain return. A second call
  // constructs the new daemon before the old object is destroyed, so a test that restarts the
  // driver stops the first one itself beforehand.
  void Start(std::vector<std::string> arguments = {}) {
    Daemon = std::make_unique<TDaemonProcess>(Directory.Path(), std::move(arguments));
    ASSERT_TRUE(Daemon->WaitReady()) << Daemon->Output();
  }

  TToolRun Run(const std::vector<std::string>& arguments) { return RunTool({Directory.Path()}, arguments); }

  TTempDir Directory;
  // Initialised from Directory, which must therefore stay declared above it: members are
  // constructed in the order of their declaration.
  const std::string Csv = Directory.Path() + "/rows.csv";
  // Declared last, so it is destroyed first, while the folder the daemon was started in still
  // exists.
  std::unique_ptr<TDaemonProcess> Daemon;
};

TEST_F(DravikRecord, RowsHoldTheChosenInputsBitsAndPulsesTimedByTheScansAndTheClock) {
  // Each input set here has its column below: input 2 of card 0 is field 5, input 5 of card 1 is
  // field 8, and 0x5A on card 1 is the 90 in field 9. Card 0's digital inputs are not set, so
  // field 6 shows the daemon's own pattern, 0xA5 or 165.
  Start({"--ad", "0.2=constant 1.25", "--ad", "1.5=constant -3", "--digin", "1=pattern 0x5A", "--pulse-rate", "*=1000"});
  ASSERT_EQ(Run({"activate", "on"}).ExitCode, 0);
  const TToolRun run = Run({"record", "--channels", "0:0-2", "1:5", "--rate", "50", "--duration", "0.4", "--csv", Csv});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_TRUE(run.Out.empty()) << run.Out;
  EXPECT_TRUE(run.Err.empty()) << run.Err;
  const std::vector<std::string> lines = Lines(ReadWholeFile(Csv).value_or(""));
  // 50 rows a second for 0.4 s make 20 rows, after one header line.
  ASSERT_EQ(lines.size(), 1u + 20u);
  EXPECT_EQ(lines[0], "time_s,scans,wall_clock,c0_ai0,c0_ai1,c0_ai2,c0_di,c0_pulses,c1_ai5,c1_di,c1_pulses");

  long previousScans = -1, previousPulses = -1;
  double previousWall = 0.0, firstWall = 0.0;
  for (std::size_t row = 1; row < lines.size(); ++row) {
    SCOPED_TRACE(lines[row]);
    const std::vector<std::string> fields = Fields(lines[row]);
    ASSERT_EQ(fields.size(), 11u);
    // The divisor 1000 is the scan rate of a daemon started without --fscan. Scan 40 must read as
    // 0.04 s, and exact comparison works because the division and the parsed text both round to
    // the nearest double.
    const long scans = std::stol(fields[1]);
    // The driver's time: the scans since the first row over Fscan, exactly.
    EXPECT_EQ(std::stod(fields[0]), static_cast<double>(scans) / 1000.0);
    if (row == 1) {
      EXPECT_EQ(scans, 0);
    }
    EXPECT_GE(scans, previousScans);
    previousScans = scans;
    const double wall = WallSeconds(fields[2]);
    ASSERT_FALSE(std::isnan(wall)) << fields[2];
    if (row == 1) firstWall = wall;
    // Strictly later, unlike the scans and pulses, which may repeat from one row to the next.
    EXPECT_GT(wall, previousWall);
    previousWall = wall;
    EXPECT_NEAR(std::stod(fields[5]), 1.25, 1e-3);
    EXPECT_EQ(fields[6], "165") << "the daemon's pattern 0xA5 on card 0";
    const long pulses = std::stol(fields[7]);
    if (row == 1) {
      // At 1000 pulses a second, 20 pulses are 20 ms, one row's interval.
      EXPECT_LE(pulses, 20) << "counted from the first row";
    }
    EXPECT_GE(pulses, previousPulses);
    previousPulses = pulses;
    EXPECT_NEAR(std::stod(fields[8]), -3.0, 1e-3);
    EXPECT_EQ(fields[9], "90");
  }
  // The rows were paced 20 ms apart: the scans and the clock both moved on.
  EXPECT_GT(previousScans, 100);
  // Twenty rows have 19 gaps of 20 ms, so the last is due 0.38 s after the first, at about 380
  // scans and pulses. The floors of 100 and 0.3 s leave room for uneven timing.
  EXPECT_GT(previousPulses, 100);
  EXPECT_GT(previousWall - firstWall, 0.3);
}

TEST_F(DravikRecord, TheScansAreFollowedAcrossTheirWrap) {
  TTempDir files;
  const std::string scenario = files.Path() + "/wrap.scenario";
  // Card 3's ScanCount passes 2^32 some 200 ms after the start.
  ASSERT_TRUE(Testing::WriteWholeFile(scenario, "[card 3]\nscan_start = 4294967096\n"));
  // 2^32 is 4294967296, which is 200 scans above the start value; at 1000 scans a second the wrap
  // falls early in the 0.6 s recording.
  Start({"--scenario", scenario});
  const TToolRun run = Run({"record", "--channels", "3:0", "--rate", "20", "--duration", "0.6", "--activate"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  const std::vector<std::string> lines = Lines(run.Out);
  ASSERT_EQ(lines.size(), 1u + 12u);
  const long last = std::stol(Fields(lines.back())[1]);
  // The last of the 12 rows is due at 0.55 s, near scan 550. More than 400 puts it well past the
  // wrap, and the upper bound rules out a count that took the wrap for a jump.
  EXPECT_GT(last, 400);
  EXPECT_LT(last, 100000) << "no jump of 2^32 at the wrap";
}

TEST_F(DravikRecord, ItSaysWhenTheRateIsAboveTheDriversAndWhenTheScansStandStill) {
  // 100 scans a second, with the block brought up to date 20 times a second, serve both recordings
  // below. The first asks for 200 rows a second and does not activate, so it earns two separate
  // warnings.
  Start({"--fscan", "100", "--tick-rate", "20"});
  TToolRun run = Run({"record", "--channels", "0:0", "--rate", "200", "--duration", "0.3", "--csv", Csv});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  std::vector<std::string> lines = Lines(run.Err);
  ASSERT_EQ(lines.size(), 2u) << run.Err;
  EXPECT_EQ(lines[0], "dravik record: --rate 200 is above the driver's scan rate (Fscan 100 per second): rows will repeat scans");
  EXPECT_EQ(lines[1].rfind("dravik record: the scans stood still (RunFlag 0): acquisition is not running", 0), 0u) << lines[1];
  for (const std::string& row : Lines(ReadWholeFile(Csv).value_or(""))) {
    if (row.rfind("time_s", 0) == 0) continue;
    // Time and scans both stay 0 in every row while acquisition is not running.
    EXPECT_EQ(row.rfind("0,0,", 0), 0u) << row;
  }

  // Running, the block comes up to date 20 times a second: most rows repeat the one before.
  run = Run({"record", "--channels", "0:0", "--rate", "100", "--duration", "0.4", "--activate", "--csv", Csv});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  lines = Lines(run.Err);
  // 100 rows a second is not above Fscan, so the warning about the rate must be gone. The block
  // changes every 50 ms and a row is due every 10 ms, so about four rows in five repeat, and that
  // is the one message left.
  ASSERT_EQ(lines.size(), 1u) << run.Err;
  EXPECT_EQ(lines[0].rfind("dravik record: ", 0), 0u);
  EXPECT_NE(lines[0].find(" rows repeat the scan before them: the driver brought the block up to date about "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("dravikd --tick-rate"), std::string::npos) << "the fix is named: " << lines[0];
}

// The example of doc/tool.md against dravikd as it starts by default: the block comes up to date at
// Fscan, so no row repeats a scan.
TEST_F(DravikRecord, AtTheDefaultTickRateNoRowOfTheReadmesExampleRepeatsAScan) {
  Start();
  const TToolRun run = Run({"record", "--channels", "0:0-3", "1:5,8", "--rate", "100", "--duration", "0.5", "--csv",
                            Csv, "--activate"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // A loaded machine may hold the simulated driver's thread back past one row's 10 ms now and
  // then; a tick rate below the rows' rate repeats a scan in a large share of them.
  long long repeated = 0, rows = 0;
  // No message at all means that no row repeated, and both counts stay 0. Any other text than the
  // one about repeated rows fails the scan and so the test.
  if (!run.Err.empty()) {
    ASSERT_EQ(std::sscanf(run.Err.c_str(), "dravik record: %lld of %lld rows repeat", &repeated, &rows), 2) << run.Err;
  }
  EXPECT_LE(repeated, 2) << run.Err;
  EXPECT_EQ(Lines(ReadWholeFile(Csv).value_or("")).size(), 51u);
}

// dravikd stopped under a recording, then started again: the rows due meanwhile are not
// written, and the recording goes on with the new driver's block. The new driver is idle (its
// RunFlag 0, where the first one ran): its scans stand still, which is told as such, not blamed
// on a tick rate.
TEST_F(DravikRecord, ADriverThatStopsAndComesBackIsToldAndTheRecordingGoesOn) {
  Start();
  TTempDir output;
  const std::string err = output.Path() + "/err";
  // Started in the background because the driver has to be stopped and restarted while the tool is
  // recording. The 60 s are far more than the test needs; the signal further down ends the
  // recording.
  const pid_t pid = Testing::SpawnProgram(
      DRAVIK_TOOL_PATH, {"record", "--channels", "0:1", "--rate", "50", "--duration", "60", "--csv", Csv, "--activate"},
      {"DRAVIK_DEVICE_DIR=" + Directory.Path(), "DRAVIK_REGISTRY=" + output.Path() + "/registry.reg", "DRAVIK_SIMULATE"},
      output.Path() + "/out", err);
  // Must hold before kill is called: a pid of 0 or below would send the signal to a process group
  // or to every process the user may signal.
  ASSERT_GT(pid, 0);
  // Polls every 10 ms up to 1000 times, so about 10 s at the least before it gives up, and returns
  // as soon as the condition holds.
  const auto waitFor = [&](const std::function<bool()>& done) {
    for (int wait = 0; wait < 1000; ++wait) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // Counts lines with the header, so a result of 4 means three rows of data.
  const auto rows = [&] { return Lines(ReadWholeFile(Csv).value_or("")).size(); };
  const auto said = [&](const std::string& text) { return ReadWholeFile(err).value_or("").find(text) != std::string::npos; };
  ASSERT_TRUE(waitFor([&] { return rows() >= 4; }));
  ASSERT_TRUE(Daemon->Stop(SIGTERM).Exited);
  ASSERT_TRUE(waitFor([&] { return said("dravik record: driver gone since "); })) << ReadWholeFile(err).value_or("");
  const std::size_t before = rows();
  std::this_thread::sleep_for(200ms);
  // At 50 rows a second, 200 ms would bring about ten rows. The one allowed covers a row that was
  // already on its way when the lines were counted.
  EXPECT_LE(rows(), before + 1) << "no rows while no driver answers";
  // The new daemon uses the same folder, so the running tool finds it where the old one was.
  // Nothing activates it, as --activate took effect on the first driver.
  Start();
  ASSERT_TRUE(waitFor([&] { return said("dravik record: driver back at "); })) << ReadWholeFile(err).value_or("");
  ASSERT_TRUE(waitFor([&] { return rows() >= before + 4; }));
  kill(pid, SIGINT);
  const Testing::TChildResult result = Testing::WaitChild(pid, 10s);
  EXPECT_EQ(result.ExitCode, 0) << ReadWholeFile(err).value_or("");
  EXPECT_TRUE(said(" rows were not written: no driver answered when they were due")) << ReadWholeFile(err).value_or("");
  EXPECT_TRUE(said("dravik record: the scans stood still after the driver came back (RunFlag 0): its acquisition was not "
                   "running, so time_s stays put in the "))
      << ReadWholeFile(err).value_or("");
  EXPECT_FALSE(said("tick-rate")) << ReadWholeFile(err).value_or("");
  // That sentence is for a recording whose scans stood still throughout; here time_s moved until
  // the first driver stopped.
  EXPECT_FALSE(said("acquisition is not running, so time_s is 0 in every row")) << ReadWholeFile(err).value_or("");
  const std::vector<std::string> lines = Lines(ReadWholeFile(Csv).value_or(""));
  EXPECT_EQ(Fields(lines.back()).size(), 6u);
  // Before the driver went, time_s moved; after it came back, it stands.
  EXPECT_GT(std::stod(Fields(lines[before - 1])[0]), 0.0);
  // With the header at index 0, before - 1 is the last row counted ahead of the gap, and index
  // before may be the late row allowed for above. The row at before + 1 is thus the first sure to
  // come from the new driver, and its time must equal the last row's.
  EXPECT_EQ(Fields(lines.back())[0], Fields(lines[before + 1])[0]);
}

TEST_F(DravikRecord, ASignalEndsTheRecordingWithEveryRowSoFarInTheFile) {
  Start();
  TTempDir output;
  const pid_t pid = Testing::SpawnProgram(
      DRAVIK_TOOL_PATH, {"record", "--channels", "0:1", "--rate", "100", "--duration", "60", "--csv", Csv},
      {"DRAVIK_DEVICE_DIR=" + Directory.Path(), "DRAVIK_REGISTRY=" + output.Path() + "/registry.reg", "DRAVIK_SIMULATE"},
      output.Path() + "/out", output.Path() + "/err");
  ASSERT_GT(pid, 0);
  // Once rows are coming, SIGINT.
  for (int wait = 0; wait < 500 && Lines(ReadWholeFile(Csv).value_or("")).size() < 5; ++wait)
    std::this_thread::sleep_for(10ms);
  // Sent once five lines are in the file, or after some 5 s of waiting; in the second case the
  // line count below fails the test.
  kill(pid, SIGINT);
  const Testing::TChildResult result = Testing::WaitChild(pid, 10s);
  EXPECT_TRUE(result.Exited);
  EXPECT_EQ(result.ExitCode, 0);
  const std::vector<std::string> lines = Lines(ReadWholeFile(Csv).value_or(""));
  ASSERT_GE(lines.size(), 5u);
  // The full 60 s at 100 rows a second would give 6000 rows, so fewer lines show that the signal
  // cut the recording short.
  EXPECT_LT(lines.size(), 6000u);
  // Three leading columns, then one analog input, the digital inputs and the pulses make six.
  EXPECT_EQ(Fields(lines.back()).size(), 6u) << "the last row is whole";
}

TEST_F(DravikRecord, OnATerminalAProgressLineShowsAndIsClearedAtTheEnd) {
  Start();
  Testing::TTerminalTool tool({Directory.Path()},
                              {"record", "--channels", "2:0", "--rate", "20", "--duration", "0.5", "--csv", Csv, "--activate"}, 80, 24);
  const Testing::TChildResult result = tool.Wait();
  EXPECT_EQ(result.ExitCode, 0) << tool.Output();
  // The carriage return goes back to the start of the line, and the escape sequence erases what a
  // longer earlier text left to the right. 20 rows a second for 0.5 s give the total of 10.
  EXPECT_NE(tool.Output().find("\rrecording: 0.0 of 0.5 s, 1 of 10 rows\x1b[K"), std::string::npos) << tool.Output();
  // Here the erase comes before the text, so the summary replaces the progress line instead of
  // following it.
  EXPECT_NE(tool.Output().find("\r\x1b[Krecorded 10 rows in "), std::string::npos) << tool.Output();
  EXPECT_NE(tool.Output().find(" s into " + Csv), std::string::npos) << tool.Output();
  EXPECT_EQ(Lines(ReadWholeFile(Csv).value_or("")).size(), 11u);
}

TEST(DravikRecordArguments, ChannelListsAndRatesThatDoNotReadAreNamed) {
  TTempDir empty;
  struct TCase {
    std::vector<std::string> Channels;
    std::string Message;
  };
  // Each list breaks one rule. A range counts as all its channels, so "0:0-3,2" names channel 2
  // twice. When the fault lies between two lists, as with "0:1" and "0:2", the message quotes the
  // second.
  const TCase cases[] = {
      {{"0"}, "--channels \'0\': give CARD:CHANNELS, such as 0:0-3 or 1:2,5,8-11"},
      {{"4:0"}, "--channels \'4:0\': card '4' is not 0 to 3"},
      {{"x:1"}, "--channels \'x:1\': card 'x' is not 0 to 3"},
      {{"0:16"}, "--channels \'0:16\': channel '16' is not 0 to 15"},
      {{"0:1-x"}, "--channels \'0:1-x\': channel 'x' is not 0 to 15"},
      {{"0:3-1"}, "--channels \'0:3-1\': the range '3-1' runs backwards"},
      {{"0:1,2,1"}, "--channels \'0:1,2,1\': channel 1 is named twice"},
      {{"0:0-3,2"}, "--channels \'0:0-3,2\': channel 2 is named twice"},
      {{"0:1,,2"}, "--channels \'0:1,,2\': a channel is missing"},
      {{"0:"}, "--channels \'0:\': a channel is missing"},
      {{"0:1", "0:2"}, "--channels \'0:2\': card 0 is named twice; list all its channels at once"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(Join(test.Channels));
    std::vector<std::string> arguments{"record", "--channels"};
    arguments.insert(arguments.end(), test.Channels.begin(), test.Channels.end());
    arguments.insert(arguments.end(), {"--rate", "10", "--duration", "1"});
    const TToolRun run = RunTool({empty.Path()}, arguments);
    // The folder holds no driver, so 2 instead of 1 also shows that the arguments are judged
    // before a driver is looked for.
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Err, "dravik record: " + test.Message + "\n");
  }
  // Pairs of options and the option the single error line must mention: a value that is zero, not
  // a number or negative, or an option left out.
  const std::vector<std::pair<std::vector<std::string>, std::string>> others = {
      {{"--rate", "0", "--duration", "1"}, "--rate"},
      {{"--rate", "fast", "--duration", "1"}, "--rate"},
      {{"--rate", "10", "--duration", "-1"}, "--duration"},
      {{"--rate", "10", "--duration", "nan"}, "--duration"},
      {{"--rate", "10"}, "--duration"},
      {{"--duration", "1"}, "--rate"},
  };
  for (const auto& [options, named] : others) {
    SCOPED_TRACE(Join(options));
    std::vector<std::string> arguments{"record", "--channels", "0:0"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const TToolRun run = RunTool({empty.Path()}, arguments);
    EXPECT_EQ(run.ExitCode, 2);
    const std::vector<std::string> lines = Lines(run.Err);
    ASSERT_EQ(lines.size(), 1u) << run.Err;
    EXPECT_NE(lines[0].find(named), std::string::npos) << lines[0];
  }
  TToolRun run = RunTool({empty.Path()}, {"record", "--rate", "1", "--duration", "1"});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_NE(run.Err.find("--channels"), std::string::npos) << run.Err;

  // A good line without a driver, or with a file that cannot be written: 1.
  run = RunTool({empty.Path()}, {"record", "--channels", "0:0", "--rate", "1", "--duration", "0"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Err.find("dravik: no driver: "), std::string::npos) << run.Err;
  // The folder "no" is not created, so the file cannot be opened and the system's own error text
  // ends the message.
  run = RunTool({empty.Path(), "", true},
                {"record", "--channels", "0:0", "--rate", "1", "--duration", "0", "--csv", empty.Path() + "/no/rows.csv"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Err, "dravik record: cannot write " + empty.Path() + "/no/rows.csv: No such file or directory\n");
}

}  // namespace
