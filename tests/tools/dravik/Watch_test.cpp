// Watch_test.cpp - dravik watch end to end against dravikd.
// On a pseudo-terminal it draws, acts on keys and gives the terminal back; elsewhere it prints plain lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ToolRun.h"

namespace {

using namespace std::chrono_literals;
using Testing::Lines;
using Testing::RunTool;
using Testing::TDaemonProcess;
using Testing::TTempDir;
using Testing::TTerminalTool;
using Testing::TToolRun;

// Compared field by field because the structure may hold padding, which a comparison of the whole
// would include. None of the checks ends the function, so every field that differs is reported.
void ExpectSameModes(const termios& actual, const termios& expected) {
  EXPECT_EQ(actual.c_iflag, expected.c_iflag);
  EXPECT_EQ(actual.c_oflag, expected.c_oflag);
  EXPECT_EQ(actual.c_cflag, expected.c_cflag);
  EXPECT_EQ(actual.c_lflag, expected.c_lflag);
  EXPECT_EQ(std::memcmp(actual.c_cc, expected.c_cc, sizeof actual.c_cc), 0);
}

// The tool against a dravikd of its own, on 4 cards at 1000 scans per second.
class DravikWatch : public ::testing::Test {
protected:
  // When the daemon does not become ready, the fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    Daemon = std::make_unique<TDaemonProcess>(Directory.Path(), std::vector<std::string>{"--tick-rate", "200"});
    ASSERT_TRUE(Daemon->WaitReady()) << Daemon->Output();
  }

  // A separate run of the tool asks the driver, so the tests can check what the view claims
  // against what the daemon really holds.
  nlohmann::ordered_json Status() {
    const TToolRun run = RunTool({Directory.Path()}, {"status", "--json"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    return nlohmann::ordered_json::parse(run.Out, nullptr, false);
  }

  TTempDir Directory;
  std::unique_ptr<TDaemonProcess> Daemon;
};

// Each step calls Mark before Send. The other way round, a quick answer could be drawn before the
// mark and the wait would miss it.
TEST_F(DravikWatch, DrawsActsOnKeysAndGivesTheTerminalBackOnQ) {
  TTerminalTool tool({Directory.Path()}, {"watch"}, 80, 24);
  // Taken as the reference for the end of the test: whatever the view changes, the terminal has to
  // return to exactly this.
  const termios before = tool.InitialModes();
  // The modes and the escape sequence are looked at only after the first drawing, when the view
  // has surely set up the terminal.
  ASSERT_TRUE(tool.WaitFor("Card 0, port 0x300: analog inputs in volts")) << tool.Output();
  EXPECT_NE(tool.Output().find("\x1b[?1049h"), std::string::npos) << "the alternate screen";
  const termios during = tool.Modes();
  // Without ICANON a key arrives at once, with no Enter; without ECHO it does not appear in the
  // middle of the drawing.
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_NE(during.c_lflag & ISIG, 0u) << "Ctrl-C and Ctrl-Z stay signals";
  const std::string frame = tool.LastFrame();
  EXPECT_NE(frame.find("dravik watch: the daemon at " + Directory.Path() + "/DRAVIK.VXD"), std::string::npos) << frame;
  EXPECT_NE(frame.find("> 0    red"), std::string::npos) << frame;

  // Card 2, Active on: the enable and activate requests; the lamp turns yellow.
  tool.Mark();
  tool.Send("2");
  ASSERT_TRUE(tool.WaitFor("Card 2, port 0x320")) << tool.LastFrame();
  tool.Mark();
  tool.Send("a");
  ASSERT_TRUE(tool.WaitFor("Card 2: Active on; State 3, RunFlag 1.")) << tool.LastFrame();
  ASSERT_TRUE(tool.WaitFor("> 2    yellow  on")) << tool.LastFrame();
  // Read by another process, so the change is shown to have reached the driver and not just the
  // view.
  nlohmann::ordered_json status = Status();
  EXPECT_EQ(status["Header"]["State"], 3);
  EXPECT_EQ(status["Header"]["RunFlag"], 1);

  // Outputs through the channel sets of card 2's component, typed at the prompt.
  tool.Mark();
  // "\r" is what the Enter key sends; here it ends the prompt.
  tool.Send("o3 2.5\r");
  // At range code 0 a quarter of 10 V is a quarter of 32768 counts, 8192.
  ASSERT_TRUE(tool.WaitFor("Card 2 analog output 3: 2.5 V; DACounts 8192, reads ")) << tool.LastFrame();
  tool.Mark();
  // A voltage beyond the range is limited, not refused: 12.5 becomes 10 V, and 32767 is the
  // largest count that a signed 16-bit number can hold.
  tool.Send("o4 12.5\r");
  ASSERT_TRUE(tool.WaitFor("Card 2 analog output 4: 10 V; DACounts 32767")) << tool.LastFrame();
  tool.Mark();
  tool.Send("d5\r");
  ASSERT_TRUE(tool.WaitFor("Card 2 digital output 5: on.")) << tool.LastFrame();
  // Bit 0 stands at the right, so output 5 is the sixth digit from that end. The same bit is the
  // 32 in DigOutBits below.
  ASSERT_TRUE(tool.WaitFor("0000000000100000")) << tool.LastFrame();
  tool.Mark();
  // The text after "o" is quoted whole in the message. Nothing is written for it: the status
  // further down still has 8192 in channel 3.
  tool.Send("o3 lots\r");
  ASSERT_TRUE(tool.WaitFor("VOLTS: not a finite number: \"3 lots\"")) << tool.LastFrame();
  tool.Mark();
  tool.Send("d16\r");
  ASSERT_TRUE(tool.WaitFor("CHANNEL: give 0 to 15: \"16\"")) << tool.LastFrame();
  // Esc leaves a prompt; an arrow key's sequence is no card number.
  tool.Mark();
  // A lone Esc with nothing after it has to be told apart from the start of a key sequence, which
  // is tried next.
  tool.Send("o1\x1b");
  ASSERT_TRUE(tool.WaitFor("Cancelled.")) << tool.LastFrame();
  tool.Mark();
  // The sequence contains the digits 1 and 3. Read as single keys they would select other cards,
  // and the wait for "Card 2: counters reset." would fail.
  tool.Send("\x1b[1;3D");
  tool.Send("r");
  ASSERT_TRUE(tool.WaitFor("Card 2: counters reset.")) << tool.LastFrame();
  status = Status();
  // Resetting the counters has to leave the outputs as they were set.
  EXPECT_EQ(status["Cards"][2]["DACounts"][3], 8192);
  EXPECT_EQ(status["Cards"][2]["DACounts"][4], 32767);
  EXPECT_EQ(status["Cards"][2]["DigOutBits"], 32);
  // Another card is still at 0, so the output went to the selected card alone.
  EXPECT_EQ(status["Cards"][1]["DigOutBits"], 0);

  // Active off again: the disable request.
  tool.Mark();
  // The same key switches both ways: it turned Active on above and turns it off here.
  tool.Send("a");
  ASSERT_TRUE(tool.WaitFor("Card 2: Active off; State 0, RunFlag 0.")) << tool.LastFrame();

  tool.Send("q");
  const Testing::TChildResult result = tool.Wait();
  EXPECT_TRUE(result.Exited);
  EXPECT_EQ(result.ExitCode, 0);
  const std::string& output = tool.Output();
  // Guards the subtraction below, which would wrap round for a shorter output.
  ASSERT_GE(output.size(), 8u);
  // The sequence is eight bytes long, Esc included. Anything printed after it would land on the
  // user's own screen.
  EXPECT_EQ(output.substr(output.size() - 8), "\x1b[?1049l") << "the user's screen back, last";
  ExpectSameModes(tool.Modes(), before);
}

TEST_F(DravikWatch, CtrlCLeavesAndGivesTheTerminalBack) {
  TTerminalTool tool({Directory.Path()}, {"watch", "--card", "3"}, 100, 30);
  const termios before = tool.InitialModes();
  ASSERT_TRUE(tool.WaitFor("Card 3, port 0x330")) << tool.Output();
  tool.Send("\x03");  // the terminal makes it SIGINT
  const Testing::TChildResult result = tool.Wait();
  EXPECT_TRUE(result.Exited);
  // Ctrl-C is an ordinary way to leave, so it gives exit code 0; SIGTERM in the next test ends the
  // process by the signal.
  EXPECT_EQ(result.ExitCode, 0);
  ExpectSameModes(tool.Modes(), before);
  EXPECT_NE(tool.Output().rfind("\x1b[?1049l"), std::string::npos);
}

TEST_F(DravikWatch, SigtermGivesTheTerminalBackAndEndsByTheSignal) {
  TTerminalTool tool({Directory.Path()}, {"watch"}, 80, 24);
  const termios before = tool.InitialModes();
  ASSERT_TRUE(tool.WaitFor("Card 0, port 0x300")) << tool.Output();
  kill(tool.Pid(), SIGTERM);
  const Testing::TChildResult result = tool.Wait();
  // The tool restores the terminal first and then still dies by SIGTERM, so a parent process sees
  // the true cause of the end.
  EXPECT_FALSE(result.Exited);
  EXPECT_EQ(result.Signal, SIGTERM);
  ExpectSameModes(tool.Modes(), before);
  const std::string& output = tool.Output();
  EXPECT_EQ(output.substr(output.size() - 8), "\x1b[?1049l");
}

// True once the process is in the stopped state ('T' in /proc/PID/stat), within five seconds.
bool IsStopped(pid_t pid) {
  for (int wait = 0; wait < 500; ++wait) {
    // A process that is already gone has no such file; the empty text matches nothing, and the
    // result is false once the time is up.
    const std::string stat = Testing::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The program's name stands in parentheses and may itself contain spaces or a ")", so the last
    // one is searched for. In "123 (dravik) T" the state is two characters after it.
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(DravikWatch, CtrlZGivesTheTerminalBackUntilContinued) {
  TTerminalTool tool({Directory.Path()}, {"watch"}, 80, 24);
  const termios before = tool.InitialModes();
  ASSERT_TRUE(tool.WaitFor("Card 0, port 0x300")) << tool.Output();
  tool.Mark();
  tool.Send("\x1a");  // SIGTSTP
  ASSERT_TRUE(tool.WaitFor("\x1b[?1049l")) << tool.Output();
  // Stopped: the modes are the user's. (The mode change and the stop come one after the other.)
  for (int wait = 0; wait < 100 && (tool.Modes().c_lflag & ICANON) == 0; ++wait) std::this_thread::sleep_for(10ms);
  // The user's shell takes over while the view is stopped, so the modes have to be back already
  // and not only at exit.
  ExpectSameModes(tool.Modes(), before);
  // Continued only once it has stopped, as a shell does: a SIGCONT that came before the stop
  // would be spent, and the stop that follows would last for ever.
  ASSERT_TRUE(IsStopped(tool.Pid())) << tool.Output();
  // Without a new mark the waits below could be satisfied by what was drawn before the stop.
  tool.Mark();
  kill(tool.Pid(), SIGCONT);
  ASSERT_TRUE(tool.WaitFor("\x1b[?1049h")) << tool.Output();
  ASSERT_TRUE(tool.WaitFor("Card 0, port 0x300")) << tool.Output();
  // Continuing has to set the view's own modes again, since the stop gave them back.
  EXPECT_EQ(tool.Modes().c_lflag & (ICANON | ECHO), 0u);
  tool.Send("q");
  EXPECT_EQ(tool.Wait().ExitCode, 0);
  ExpectSameModes(tool.Modes(), before);
}

// The terminal is 60 by 20 where 80 by 23 is needed. The count ends the run by itself, so no key
// is sent.
TEST_F(DravikWatch, ATerminalTooSmallGetsPlainLinesAndKeepsItsModes) {
  TTerminalTool tool({Directory.Path()}, {"watch", "--count", "2", "--interval", "0.05"}, 60, 20);
  const termios before = tool.InitialModes();
  const Testing::TChildResult result = tool.Wait();
  EXPECT_EQ(result.ExitCode, 0) << tool.Output();
  EXPECT_EQ(tool.Output().find("\x1b["), std::string::npos) << "no control sequences";
  EXPECT_NE(tool.Output().find("card 3  Active off  DI 10100101"), std::string::npos) << tool.Output();
  // The terminal turns "\n" into "\r\n" on output, which works only while its modes are left
  // alone.
  EXPECT_NE(tool.Output().find("dravik watch: the terminal is 60 x 20, the view needs 80 x 23: plain lines instead\r\n"),
            std::string::npos)
      << "said once, why" << tool.Output();
  ExpectSameModes(tool.Modes(), before);
}

TEST_F(DravikWatch, OutputThatIsNoTerminalGetsAPlainLineForEachCardAtEachRefresh) {
  const TToolRun run = RunTool({Directory.Path()}, {"watch", "--count", "3", "--interval", "0.05"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  const std::vector<std::string> lines = Lines(run.Out);
  // Each refresh prints one line for the driver and four for the cards, so three refreshes give
  // 15.
  ASSERT_EQ(lines.size(), 3u * 5u) << run.Out;
  for (std::size_t refresh = 0; refresh < 3; ++refresh) {
    SCOPED_TRACE(refresh);
    EXPECT_NE(lines[refresh * 5].find("  State 0  RunFlag 0  lamp red  Fscan 1000"), std::string::npos)
        << lines[refresh * 5];
    for (int card = 0; card < 4; ++card) {
      const std::string& line = lines[refresh * 5 + 1 + static_cast<std::size_t>(card)];
      EXPECT_EQ(line.rfind("card " + std::to_string(card) + "  Active off  DI 10100101  DO 0000000000000000  pulses ", 0),
                0u)
          << line;
      // Sixteen inputs in volts after "AI": the daemon's inputs are channel x 0.1 V.
      const std::size_t inputs = line.find("  AI ");
      ASSERT_NE(inputs, std::string::npos) << line;
      // The label "  AI " is five characters long, so the reading starts at the first number.
      std::istringstream volts(line.substr(inputs + 5));
      std::vector<double> values;
      // Stops at the first text that is no number or at the end of the line; the count of 16 then
      // shows that nothing was cut short.
      for (double value = 0.0; volts >> value;) values.push_back(value);
      ASSERT_EQ(values.size(), 16u) << line;
      // Channel 7 at 0.1 V for each channel gives 0.7 V; the tolerance leaves room for rounding.
      EXPECT_NEAR(values[7], 0.7, 1e-3);
    }
  }
}

TEST_F(DravikWatch, ADriverThatStopsIsToldAtOnceAndTheOneThatComesUpIsShownLive) {
  // A refresh every 10 s: the driver's going and coming is told without waiting for one.
  TTerminalTool tool({Directory.Path()}, {"watch", "--interval", "10"}, 80, 24);
  ASSERT_TRUE(tool.WaitFor("Card 0, port 0x300: analog inputs in volts")) << tool.Output();
  tool.Mark();
  // SIGTERM lets the daemon end in its own way; the view has to notice without a key or a refresh.
  ASSERT_TRUE(Daemon->Stop(SIGTERM).Exited);
  ASSERT_TRUE(tool.WaitFor("Driver gone since ")) << tool.LastFrame();
  std::string frame = tool.LastFrame();
  EXPECT_NE(frame.find("Driver: driver gone since "), std::string::npos) << frame;
  EXPECT_EQ(frame.find("analog inputs in volts"), std::string::npos) << "no values of a block no driver updates";
  EXPECT_EQ(frame.find("State "), std::string::npos) << frame;
  tool.Mark();
  // With no driver the key is answered with a reason instead of a request.
  tool.Send("a");
  ASSERT_TRUE(tool.WaitFor("Nothing sent: driver gone since ")) << tool.LastFrame();

  // Another dravikd, serving two cards: its block, live, and Active can be switched there.
  Daemon = std::make_unique<TDaemonProcess>(Directory.Path(), std::vector<std::string>{"--cards", "2"});
  // The second daemon uses the same directory, so the running view can find it without being
  // started again.
  ASSERT_TRUE(Daemon->WaitReady()) << Daemon->Output();
  tool.Mark();
  ASSERT_TRUE(tool.WaitFor("Driver back at ")) << tool.LastFrame();
  frame = tool.LastFrame();
  // Active is left off on the new block. Whoever watches has to switch it on again on purpose.
  EXPECT_NE(frame.find(": new block, State 0, RunFlag 0; Active not resent to it."), std::string::npos) << frame;
  EXPECT_NE(frame.find("NCards 2"), std::string::npos) << frame;
  EXPECT_NE(frame.find("  3    card 3 is not served: the driver serves 2 cards (NCards 2)"), std::string::npos) << frame;
  EXPECT_NE(frame.find("Active is one switch for the whole driver"), std::string::npos) << frame;
  tool.Mark();
  // A card that is not served cannot be selected: the "a" that follows is answered for card 0,
  // where the selection stayed.
  tool.Send("3");
  ASSERT_TRUE(tool.WaitFor("card 3 is not served: the driver serves 2 cards (NCards 2).")) << tool.LastFrame();
  tool.Mark();
  tool.Send("a");
  ASSERT_TRUE(tool.WaitFor("Card 0: Active on; State 3, RunFlag 1.")) << tool.LastFrame();
  tool.Send("q");
  EXPECT_EQ(tool.Wait().ExitCode, 0);
}

TEST_F(DravikWatch, OutputsSetByAnotherProgramAreShownAsTheCardHoldsThem) {
  TTerminalTool tool({Directory.Path()}, {"watch", "--card", "1", "--interval", "0.05"}, 80, 24);
  ASSERT_TRUE(tool.WaitFor("Card 1, port 0x310")) << tool.Output();
  // Both writes come from other processes before this view has written anything, so what it shows
  // can only have come from the card.
  for (const std::vector<std::string>& change : std::vector<std::vector<std::string>>{
           {"write", "do", "1", "3", "on"}, {"write", "ao", "1", "5", "2.5"}}) {
    const TToolRun run = RunTool({Directory.Path()}, change);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
  }
  tool.Mark();
  // Output 3 is the fourth digit from the right.
  ASSERT_TRUE(tool.WaitFor("0000000000001000")) << tool.LastFrame();
  ASSERT_TRUE(tool.WaitFor(" 5: +2.50")) << tool.LastFrame();
  // Nothing was written here: no output is marked, no value "written here" is shown.
  EXPECT_EQ(tool.LastFrame().find("written"), std::string::npos) << tool.LastFrame();
  EXPECT_EQ(tool.LastFrame().find("+2.50*"), std::string::npos) << tool.LastFrame();

  // An output this view wrote, then another program set: the card's value, and this view's beside it.
  tool.Mark();
  tool.Send("o6 1.5\r");
  ASSERT_TRUE(tool.WaitFor("Card 1 analog output 6: 1.5 V")) << tool.LastFrame();
  const TToolRun run = RunTool({Directory.Path()}, {"write", "ao", "1", "6", "-3"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  tool.Mark();
  // The line lists what this view wrote, +1.5, while the output itself shows the -3.00 that the
  // card holds now, with an asterisk to link the two.
  ASSERT_TRUE(tool.WaitFor("; * written here: 6:+1.5")) << tool.LastFrame();
  ASSERT_TRUE(tool.WaitFor(" 6: -3.00*")) << tool.LastFrame();
  // In the list of own values there is no space after the colon, as in "6:+1.5". The card's " 5:
  // +2.50" has one, so this search does not match it.
  EXPECT_EQ(tool.LastFrame().find(" 5:+"), std::string::npos) << "output 5 was never written here: " << tool.LastFrame();
  tool.Send("q");
  EXPECT_EQ(tool.Wait().ExitCode, 0);
}

TEST_F(DravikWatch, PlainLinesSayTheDriverIsGoneInsteadOfValues) {
  // Output, messages and registry file go into a directory of their own, apart from the one the
  // daemon works in.
  TTempDir output;
  const std::string out = output.Path() + "/out";
  // Started without waiting, because this watch has no count and runs until it is signalled, while
  // the daemon has to be stopped in the meantime.
  const pid_t pid = Testing::SpawnProgram(DRAVIK_TOOL_PATH, {"watch", "--plain", "--interval", "0.1"},
                                          {"DRAVIK_DEVICE_DIR=" + Directory.Path(),
                                           "DRAVIK_REGISTRY=" + output.Path() + "/registry.reg", "DRAVIK_SIMULATE"},
                                          out, output.Path() + "/err");
  ASSERT_GT(pid, 0);
  // Reads the whole file again every 10 ms, at most 1000 times, so it gives up after about ten
  // seconds. Text that is already there counts at once.
  const auto waitFor = [&](const std::string& text) {
    for (int wait = 0; wait < 1000; ++wait) {
      if (Testing::ReadWholeFile(out).value_or("").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(waitFor("card 3  Active off"));
  ASSERT_TRUE(Daemon->Stop(SIGTERM).Exited);
  ASSERT_TRUE(waitFor("  driver gone since "));
  const std::string text = Testing::ReadWholeFile(out).value_or("");
  // The wait above found this text, so find succeeds. Cutting there makes lines[0] the rest of
  // that very line.
  const std::vector<std::string> lines = Lines(text.substr(text.find("  driver gone since ")));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(", waiting for it"), std::string::npos) << lines[0];
  kill(pid, SIGTERM);
  // Collects the ended child so that it does not outlive the test or stay behind as a zombie.
  Testing::WaitChild(pid, 10s);
}

// Uses no fixture, since that would start a daemon. The empty directory has none, so the first run
// fails with 1.
TEST(DravikWatchArguments, WithoutADriverOrWithBadOptionsItSaysWhy) {
  TTempDir empty;
  TToolRun run = RunTool({empty.Path()}, {"watch", "--count", "1"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Err.find("dravik: no driver: no daemon listens at " + empty.Path()), std::string::npos) << run.Err;
  EXPECT_TRUE(run.Out.empty()) << run.Out;
  // "inf" can be read as a number but is no usable interval, so it is refused like 0.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"watch", "--card", "4"}, "--card"},
      {{"watch", "--interval", "0"}, "--interval"},
      {{"watch", "--interval", "inf"}, "--interval"},
      {{"watch", "--count", "0"}, "--count"},
      {{"watch", "sideways"}, "sideways"},
  };
  for (const auto& [arguments, named] : cases) {
    SCOPED_TRACE(named);
    run = RunTool({empty.Path()}, arguments);
    // No daemon listens here either, yet the code is 2 and not 1: the arguments are judged before
    // a driver is looked for.
    EXPECT_EQ(run.ExitCode, 2);
    const std::vector<std::string> lines = Lines(run.Err);
    ASSERT_EQ(lines.size(), 1u) << run.Err;
    EXPECT_NE(lines[0].find(named), std::string::npos) << lines[0];
  }
}

}  // namespace
