// Daemon_test.cpp - dravikd in one child process and the library in others.
// Sharing, states, moves, refusals, garbage, crowds.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "BlockAccess.h"
#include "DaemonHarness.h"
#include "DravikVersion.h"
#include "Dravik.h"
#include "platform/channel/DeviceIo.h"
#include "platform/channel/DriverWire.h"

namespace {

using namespace Testing;
namespace Wire = Platform::Wire;
using Clock = std::chrono::steady_clock;

// Runs the dravikd daemon as a real process and talks to it over its sockets, either through the
// library in child processes or through a raw client that sees single messages. A library child
// names the device directory, calls Initialize, works on the shared block through RTD and ends
// with Finalize; its findings come back as a child result that the parent checks. The raw client
// shows the protocol itself: a greeting or refusal on connection, then a reply for each request.
// Log text, exit codes, files on disk and open descriptors are checked from outside.
bool Exists(const std::string& path) {
  struct stat info{};
  // lstat does not follow a symbolic link, so a dangling one still counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

// The inverse of the simulation's conversion; one count is about 0.0003 V.
double InputVolts(std::int16_t count) { return count * (10.0 / 32767.0); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Polls `condition` until it holds or the timeout passes.
template <typename F>
bool Eventually(F condition, std::chrono::milliseconds timeout = 3s) {
  // Uses the steady clock, so a change of the system time neither shortens nor stretches the wait.
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last try after the deadline: the condition may have come true during the final sleep, and
  // with a timeout of 0 it is still tested once.
  return condition();
}

// The reference evaluates the argument once and keeps a temporary result alive to the end of the
// block, so a whole RunChild call can be passed. The do-while makes the macro a single statement.
// A timeout, a signal and a non-zero exit code all count as failures, and each prints the child's
// output.
#define EXPECT_CHILD_OK(result)                                                         \
  do {                                                                                  \
    const Testing::TChildResult& r_ = (result);                                         \
    EXPECT_FALSE(r_.TimedOut) << r_.Output;                                             \
    EXPECT_TRUE(r_.Exited && r_.ExitCode == 0) << "exit " << r_.ExitCode << " signal " \
                                               << r_.Signal << "\n" << r_.Output;       \
  } while (0)

// Gives each case a directory of its own, so daemons of different cases never share a socket or
// lock. Dir is a member and the daemons are locals of the case, so they are destroyed before the
// directory object.
class Daemon : public ::testing::Test {
protected:
  // The daemon serves two device names, DRAVIK.VXD and DRAVIK, each as a socket file of that name
  // in the directory.
  std::string Socket(const char* name = "DRAVIK.VXD") const { return Dir.Path() + "/" + name; }

  TTempDir Dir;
};

// All three rounds use the same directory, so each stop has to leave it fit for the next start.
TEST_F(Daemon, ReportsItsSetupAndStopsCleanlyOnEachStopSignal) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (const int signal : signals) {
    SCOPED_TRACE(strsignal(signal));
    TDaemonProcess daemon(Dir.Path(), {"--cards", "2", "--fscan", "2000"});
    ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
    EXPECT_TRUE(Exists(Socket("DRAVIK.VXD")));
    EXPECT_TRUE(Exists(Socket("DRAVIK")));
    EXPECT_TRUE(Exists(Dir.Path() + "/dravikd.lock"));
    // The result also holds what the daemon printed, which is why the setup report is checked
    // after the stop.
    const TChildResult stopped = daemon.Stop(signal);
    EXPECT_TRUE(stopped.Exited);
    EXPECT_EQ(stopped.ExitCode, 0);
    EXPECT_TRUE(Contains(stopped.Output, Dir.Path())) << stopped.Output;
    EXPECT_TRUE(Contains(stopped.Output, "2 cards (ports 0x300 0x310)")) << stopped.Output;
    EXPECT_TRUE(Contains(stopped.Output, "2000 scans/s")) << stopped.Output;
    // A clean stop takes away both sockets and the lock file.
    EXPECT_FALSE(Exists(Socket("DRAVIK.VXD")));
    EXPECT_FALSE(Exists(Socket("DRAVIK")));
    EXPECT_FALSE(Exists(Dir.Path() + "/dravikd.lock"));
  }
}

TEST_F(Daemon, ASecondDaemonOnTheSameDirectoryRefusesAndSaysWhy) {
  TDaemonProcess first(Dir.Path(), {});
  ASSERT_TRUE(first.WaitReady()) << first.Output();
  // Runs in the foreground to its end: the second daemon has to give up by itself.
  const TChildResult second = RunDravikd(Dir.Path(), {});
  // 3 is the exit code for a directory already served, apart from 1 for a failed start and 2 for
  // bad options.
  EXPECT_EQ(second.ExitCode, 3);
  EXPECT_TRUE(Contains(second.Output, "another dravikd (pid " + std::to_string(first.Pid()) + ")")) << second.Output;
  EXPECT_TRUE(first.Running());
  TRawClient client(Socket());
  EXPECT_TRUE(client.Connected());  // the second daemon took nothing away from the first
  // The daemon speaks first: the greeting arrives without a request.
  const auto hello = client.ReceiveReply();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->Kind, Wire::TKind::Hello);
}

TEST_F(Daemon, TheSocketsOfADeadDaemonDoNotBlockTheNext) {
  {
    TDaemonProcess killed(Dir.Path(), {});
    ASSERT_TRUE(killed.WaitReady());
    // SIGKILL cannot be caught, so the daemon has no chance to remove its files.
    killed.Stop(SIGKILL);
  }
  ASSERT_TRUE(Exists(Socket()));  // left behind
  // Binding a Unix socket to a path that exists fails, so the new daemon has to clear the dead
  // one's files first.
  TDaemonProcess next(Dir.Path(), {});
  EXPECT_TRUE(next.WaitReady()) << next.Output();
}

// Only a stale socket may be cleared away. A regular file under one of the two names has to stop
// the start with exit code 1 and keep its content.
TEST_F(Daemon, AFileInThePlaceOfASocketIsNotRemoved) {
  WriteWholeFile(Socket("DRAVIK"), "not a socket");
  const TChildResult result = RunDravikd(Dir.Path(), {});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_TRUE(Contains(result.Output, "exists and is not a socket")) << result.Output;
  EXPECT_EQ(ReadWholeFile(Socket("DRAVIK")).value_or(""), "not a socket");
  // The failed start must leave nothing half done: neither the other socket nor the lock file
  // remains.
  EXPECT_FALSE(Exists(Socket("DRAVIK.VXD")));
  EXPECT_FALSE(Exists(Dir.Path() + "/dravikd.lock"));
}

TEST_F(Daemon, OptionsAndScenariosAreChecked) {
  const std::string bad = Dir.Path() + "/bad.scenario";
  // ncards stands on the third line, hence the \":3:\" in the expected message.
  WriteWholeFile(bad, "[driver]\nfscan = 1000\nncards = 9\n");
  const std::string good = Dir.Path() + "/good.scenario";
  WriteWholeFile(good, "[driver]\nfscan = 250\n[card 0]\nad3 = sine amplitude=2\n");
  // Files that are no scenario: one that blocks a reader, one without end, and a directory.
  const std::string fifo = Dir.Path() + "/fifo.scenario";
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here; the
  // daemon has to refuse it instead of hanging.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = Dir.Path() + "/folder.scenario";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // Exit code 2 stands for a rejected option or scenario, 0 for a run that printed what was asked.
  // The expected text is only a part of the output, so it names the offending value and leaves the
  // rest free.
  struct TCase {
    const char* Name;
    std::vector<std::string> Arguments;
    int ExitCode;
    std::string Output;  // a part of it
  } const cases[] = {
      {"help", {"--help"}, 0, "--scenario"},
      {"version", {"--version"}, 0, "dravikd " DRAVIK_VERSION_STRING},
      {"an unknown option", {"--bogus"}, 2, "--bogus"},
      {"fscan 0", {"--fscan", "0"}, 2, "--fscan '0' is not a scan rate from 1 to 65535"},
      {"five cards", {"--cards", "5"}, 2, "--cards '5' is not a number of cards from 1 to 4"},
      // Both ends of the tick rate name the one range that is accepted.
      {"tick rate 0", {"--tick-rate", "0"}, 2, "--tick-rate '0' is not a rate above 0, at most 10000"},
      {"tick rate 100000", {"--tick-rate", "100000"}, 2, "--tick-rate '100000' is not a rate above 0, at most 10000"},
      {"a bad generator", {"--ad", "0.3=triangle"}, 2, "unknown generator 'triangle'"},
      {"a bad channel", {"--ad", "0.16=constant 1"}, 2, "channel '16'"},
      {"a bad card", {"--digin", "7=loopback"}, 2, "--digin 7=loopback: card '7' is not 0 to 3 or *"},
      {"card 4", {"--ad", "4.0=constant 1"}, 2, "--ad 4.0=constant 1: card '4' is not 0 to 3 or *"},
      {"a card that is not simulated", {"--cards", "2", "--ad", "3.0=constant 1"}, 2,
       "--ad 3.0=constant 1: card 3 is not simulated: only cards 0 to 1 are"},
      {"a card that the scenario does not simulate", {"--scenario", good, "--cards", "1", "--pulse-rate", "2=5"}, 2,
       "--pulse-rate 2=5: card 2 is not simulated: only card 0 is"},
      {"a constant beyond 10 V", {"--ad", "0.0=constant 11"}, 2,
       "--ad 0.0=constant 11: 11 V is outside the inputs' range of -10 to +10 V"},
      {"a missing scenario", {"--scenario", Dir.Path() + "/none"}, 2,
       "cannot open the scenario file: No such file or directory"},
      {"a FIFO as scenario", {"--scenario", fifo, "--print-scenario"}, 2, fifo + ": not a regular file (a FIFO)"},
      {"/dev/zero as scenario", {"--scenario", "/dev/zero", "--print-scenario"}, 2,
       "/dev/zero: not a regular file (a character device)"},
      {"a directory as scenario", {"--scenario", folder, "--print-scenario"}, 2,
       folder + ": not a regular file (a directory)"},
      {"defaults in their shortest form", {"--print-scenario"}, 0, "ad3 = constant 0.3\nad4"},
      {"a bad scenario line", {"--scenario", bad}, 2, bad + ":3: ncards '9'"},
      {"options after the scenario", {"--scenario", good, "--fscan", "300", "--print-scenario"}, 0, "fscan = 300"},
      {"the scenario's own lines", {"--scenario", good, "--print-scenario"}, 0, "ad3 = sine amplitude=2"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every run names a directory that no other daemon uses, so the result depends on the
    // arguments alone.
    const TChildResult result = RunDravikd(Dir.Path() + "/unused", c.Arguments);
    EXPECT_EQ(result.ExitCode, c.ExitCode) << result.Output;
    EXPECT_TRUE(Contains(result.Output, c.Output)) << result.Output;
  }
}

TEST_F(Daemon, TheLibraryReadsTheSimulatedInputs) {
  // For input 1.3 the order of the options decides: the constant is given, then overridden by the
  // square wave for 1.*, then given again. Reading -7.25 V on it while its neighbour 1.4 shows the
  // square wave proves that the last match wins.
  TDaemonProcess daemon(Dir.Path(), {"--cards", "2", "--fscan", "1500", "--ad", "0.0=constant 2.5", "--ad",
                                     "1.3=constant -7.25", "--ad", "1.*=square amplitude=1 frequency=0.001",
                                     "--ad", "1.3=constant -7.25", "--digin", "1=pattern 0x3C"});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  const std::string dir = Dir.Path();
  const TChildResult child = RunChild([&](TChildReport& report) {
    // Has to come before Initialize, which opens the driver in the directory named here.
    UseDeviceDirectory(dir);
    Initialize();
    report.Check(hDravikVxd != DRAVIK_INVALID_HANDLE, "the driver opens");
    report.Check(RTD != nullptr, "a block");
    // The checks below read through RTD, so a missing block ends the child here with the failure
    // already reported.
    if (RTD == nullptr) return;
    report.Equal(Rtd::Signature(RTD).Load(), 9999, "Signature");
    report.Equal(Rtd::NCards(RTD).Load(), 2, "NCards");
    report.Equal(Rtd::Fscan(RTD).Load(), 1500, "Fscan");
    report.Equal(Rtd::Mainsf(RTD).Load(), 50, "Mainsf");
    report.Equal(Rtd::Port(RTD, 0).Load(), 0x300, "Port 0");
    report.Equal(Rtd::Port(RTD, 1).Load(), 0x310, "Port 1");
    report.Equal(Rtd::Port(RTD, 2).Load(), 0, "Port 2 (no card)");
    // The tolerance of 0.001 V is about three counts, enough for the rounding to a whole count.
    report.Check(std::fabs(InputVolts(Rtd::ADCounts(RTD, 0, 0).Load()) - 2.5) < 0.001, "card 0 input 0 is 2.5 V");
    // No option names this input, so it keeps the default of 0.1 V times its channel.
    report.Check(std::fabs(InputVolts(Rtd::ADCounts(RTD, 0, 7).Load()) - 0.7) < 0.001, "card 0 input 7 is 0.7 V");
    report.Check(std::fabs(InputVolts(Rtd::ADCounts(RTD, 1, 3).Load()) + 7.25) < 0.001, "card 1 input 3 is -7.25 V");
    // At 0.001 Hz the square wave has a period of 1000 s and stays at +1 V for the first 500 s, so
    // the reading needs no timing.
    report.Check(std::fabs(InputVolts(Rtd::ADCounts(RTD, 1, 4).Load()) - 1.0) < 0.001, "card 1 input 4 is 1 V");
    report.Equal(Rtd::DigInBits(RTD, 1).Load(), 0x3Cu, "card 1 digital inputs");
    Finalize();
  });
  EXPECT_CHILD_OK(child);
  // A successful load has to be silent; the library names the device in its message when it cannot
  // open it.
  EXPECT_FALSE(Contains(child.Output, "DRAVIK")) << "no message at load:\n" << child.Output;
}

// With the first socket file removed, the library can reach the daemon only by trying the second
// name. The daemon's log then shows that the attach request really arrived there.
TEST_F(Daemon, TheSecondDeviceNameReachesTheDaemon) {
  TDaemonProcess daemon(Dir.Path(), {"--verbose"});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  ASSERT_EQ(unlink(Socket("DRAVIK.VXD").c_str()), 0);  // only "\\.\DRAVIK" is left
  const std::string dir = Dir.Path();
  const TChildResult child = RunChild([&](TChildReport& report) {
    UseDeviceDirectory(dir);
    Initialize();
    report.Check(RTD != nullptr && Rtd::Signature(RTD).Load() == 9999, "a valid block through the second name");
    Finalize();
  });
  EXPECT_CHILD_OK(child);
  EXPECT_TRUE(Contains(daemon.Output(), "DriverAttach(0) -> status 1")) << daemon.Output();
}

// The directory holds no daemon in either half. First the library must fail with an invalid
// handle, a null RTD and a message, but without ending the program; then, with simulation switched
// on, the same calls must work inside the process.
TEST_F(Daemon, WithoutADaemonTheLibraryFailsLikeAMissingDriverUnlessSimulating) {
  const std::string dir = Dir.Path();
  const TChildResult missing = RunChild([&](TChildReport& report) {
    UseDeviceDirectory(dir);
    Initialize();
    report.Check(hDravikVxd == DRAVIK_INVALID_HANDLE, "no driver handle");
    report.Check(RTD == nullptr, "no block");
    // 0 is the result without a driver, distinct from 1 for success and 2 for a refused
    // activation.
    report.Equal(DravikUpdate(), 0, "a request without driver");
    Finalize();
  });
  EXPECT_CHILD_OK(missing);
  EXPECT_TRUE(Contains(missing.Output, "Could not open DRAVIK.VXD")) << missing.Output;

  const TChildResult simulated = RunChild([&](TChildReport& report) {
    // The second argument allows the in-process driver to stand in when no daemon is there.
    UseDeviceDirectory(dir, true);
    Initialize();
    report.Check(RTD != nullptr && Rtd::Signature(RTD).Load() == 9999, "the in-process driver's block");
    report.Equal(DravikEnable(true), 1, "enable");
    report.Equal(DravikActivate(), 1, "activate");
    // Read after the activation, since no scan is counted before it. The loop that follows sends
    // no request, so only a background update can raise the count.
    const std::uint32_t before = Rtd::ScanCount(RTD, 0).Load();
    // Its ticker keeps the block live between requests.
    report.Check(Eventually([&] { return Rtd::ScanCount(RTD, 0).Load() >= before + 100; }), "scans count on");
    Finalize();
  });
  EXPECT_CHILD_OK(simulated);
}

// The clients use two block fields as signals. The writer stores its outputs and then CallBack;
// the reader waits for CallBack, checks the outputs and their loopbacks, and answers with 4242 on
// card 3; the writer waits for that number.
TEST_F(Daemon, OutputsWrittenByOneClientAreSeenByAnother) {
  TDaemonProcess daemon(Dir.Path(), {"--ad", "2.5=loopback range=0", "--digin", "2=loopback"});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  const std::string dir = Dir.Path();
  // Both clients live at once: A writes, B sees it and answers, A sees the answer.
  // Both are started from this thread, then waited for.
  TStartedChild writer = StartChild([&](TChildReport& report) {
    UseDeviceDirectory(dir);
    Initialize();
    report.Check(RTD != nullptr, "writer: a block");
    if (RTD == nullptr) return;
    Rtd::DACounts(RTD, 2, 5).Store(16384);
    Rtd::ChangeDigOutBit(RTD, 2, 3, true);
    Rtd::ChangeDigOutBit(RTD, 2, 12, true);
    // Must come last: the reader takes this value as the sign that the outputs above are in place
    // and reads them without waiting.
    SetCallBack(0x12345678u);
    // Keeps the writer attached until the reader is done. The long timeout covers the start of the
    // other process.
    report.Check(Eventually([] { return Rtd::DACounts(RTD, 3, 0).Load() == 4242; }, 10s), "writer sees the answer");
    Finalize();
  });
  TStartedChild reader = StartChild([&](TChildReport& report) {
    UseDeviceDirectory(dir);
    Initialize();
    report.Check(RTD != nullptr, "reader: a block");
    if (RTD == nullptr) return;
    // The two children may start in either order, so the reader waits instead of expecting the
    // value at once.
    report.Check(Eventually([] { return Rtd::CallBack(RTD).Load() == 0x12345678u; }, 10s), "reader sees CallBack");
    report.Equal(Rtd::DACounts(RTD, 2, 5).Load(), 16384, "analog output");
    report.Equal(Rtd::DigOutBits(RTD, 2).Load(), (1u << 3) | (1u << 12), "digital outputs");
    // The daemon's loopbacks carry the outputs to the inputs.
    const std::int16_t expected = static_cast<std::int16_t>(std::nearbyint(16384.0 / 32767.0 * 10.0 * 3276.7));
    // The inputs change only when the daemon next brings the block up to date, so they are polled.
    // On range 0 the conversions cancel out: 16384 / 32767 * 10 V * 3276.7 is 16384 counts again.
    report.Check(Eventually([&] { return Rtd::ADCounts(RTD, 2, 5).Load() == expected; }), "analog loopback");
    // Bits 3 and 12 were set, but the digital inputs carry only the low byte, which leaves 0x08.
    report.Check(Eventually([] { return Rtd::DigInBits(RTD, 2).Load() == 0x08u; }), "digital loopback, bits 0-7");
    // Stored after the loopback checks, so the writer is still attached while they run.
    Rtd::DACounts(RTD, 3, 0).Store(4242);
    Finalize();
  });
  // Waits for the writer first; it cannot end well before the reader has answered.
  EXPECT_CHILD_OK(FinishChild(writer));
  EXPECT_CHILD_OK(FinishChild(reader));
  // And a third client, after both have gone, finds the same block.
  const TChildResult later = RunChild([&](TChildReport& report) {
    UseDeviceDirectory(dir);
    Initialize();
    report.Check(RTD != nullptr && Rtd::DACounts(RTD, 2, 5).Load() == 16384, "the outputs stay in the block");
    Finalize();
  });
  EXPECT_CHILD_OK(later);
}

TEST_F(Daemon, ActivationMovesTheStateAndTheCountersRun) {
  TDaemonProcess daemon(Dir.Path(), {"--fscan", "5000", "--pulse-rate", "0=250", "--verbose"});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  const std::string dir = Dir.Path();
  const TChildResult child = RunChild([&](TChildReport& report) {
    UseDeviceDirectory(dir);
    Initialize();
    // Check returns nothing, so returning its result reports the failure and leaves the child
    // function in one step.
    if (RTD == nullptr) return report.Check(false, "a block");
    report.Equal(Rtd::State(RTD).Load(), 0, "idle at first");
    // 2 is the status for not enabled: activation needs an enable first and must leave the state
    // as it was.
    report.Equal(DravikActivate(), 2, "activation while idle is refused");
    report.Equal(Rtd::RunFlag(RTD).Load(), 0, "not running");
    report.Equal(DravikEnable(true), 1, "enable");
    report.Equal(Rtd::State(RTD).Load(), 1, "enabled");
    report.Equal(DravikActivate(), 1, "activate");
    report.Equal(Rtd::State(RTD).Load(), 3, "running");
    report.Equal(Rtd::RunFlag(RTD).Load(), 1, "RunFlag");
    // One activation request sets the flag of all four cards.
    for (int card = 0; card < 4; ++card) report.Equal(Rtd::ActivateFlag(RTD, card).Load(), 1, "ActivateFlag");

    // Taken before the first reading, while the end time is taken after the second, so the
    // measured span covers the counted one.
    const auto t1 = Clock::now();
    const std::uint32_t s1 = Rtd::ScanCount(RTD, 0).Load();
    const std::uint32_t p1 = Rtd::PulseCount(RTD, 0).Load();
    std::this_thread::sleep_for(400ms);
    const std::uint32_t s2 = Rtd::ScanCount(RTD, 0).Load();
    const std::uint32_t p2 = Rtd::PulseCount(RTD, 0).Load();
    const double seconds = std::chrono::duration<double>(Clock::now() - t1).count();
    // The block is brought up to date 100 times a second, so each reading may lag by a tick.
    const double scans = s2 - s1;
    // In 0.4 s about 2000 scans are due, and the tolerance is then 400 + 250 = 650. It is wide
    // because a busy machine can delay either process between reading the clock and the counter.
    report.Check(std::fabs(scans - 5000 * seconds) < 0.2 * 5000 * seconds + 250,
                 "ScanCount at Fscan: " + std::to_string(scans) + " in " + std::to_string(seconds) + " s");
    const double pulses = p2 - p1;
    // About 100 pulses are due in 0.4 s, with a tolerance of 20 + 15 = 35.
    report.Check(std::fabs(pulses - 250 * seconds) < 0.2 * 250 * seconds + 15,
                 "PulseCount at its rate: " + std::to_string(pulses));

    report.Equal(DravikEnable(false), 1, "disable");
    report.Equal(Rtd::State(RTD).Load(), 0, "idle again");
    report.Equal(Rtd::RunFlag(RTD).Load(), 0, "RunFlag cleared");
    // Read after the disable was answered. The counter is final by then, so the comparison below
    // can be exact.
    const std::uint32_t s3 = Rtd::ScanCount(RTD, 0).Load();
    std::this_thread::sleep_for(100ms);
    report.Equal(Rtd::ScanCount(RTD, 0).Load(), s3, "no scans while stopped");
    Finalize();
  });
  EXPECT_CHILD_OK(child);
  const std::string log = daemon.Output();
  EXPECT_TRUE(Contains(log, "DriverEnable(1) -> status 1")) << log;
  EXPECT_TRUE(Contains(log, "card 3 ActivateFlag 1")) << log;
}

// With --move-block an answered request puts the block at a new address, and the library sets RTD
// from the reply. A pointer kept from before goes on pointing at the old block, so clients have to
// read RTD again after a request.
TEST_F(Daemon, AMovedBlockIsFollowedThroughRtd) {
  TDaemonProcess daemon(Dir.Path(), {"--move-block", "--verbose"});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  const std::string dir = Dir.Path();
  const TChildResult child = RunChild([&](TChildReport& report) {
    UseDeviceDirectory(dir);
    Initialize();
    if (RTD == nullptr) return report.Check(false, "a block");
    // Kept only to compare addresses with the block that the update brings.
    TRTDBlock* const attached = RTD;
    // Written to the old block just before the move; both outputs have to turn up in the new one.
    Rtd::DACounts(RTD, 0, 1).Store(1111);
    Rtd::ChangeDigOutBit(RTD, 1, 15, true);
    report.Equal(DravikUpdate(), 1, "update");
    TRTDBlock* const moved = RTD;
    report.Check(moved != nullptr && moved != attached, "the update moved the block");
    if (moved == nullptr) return;
    report.Equal(Rtd::Signature(moved).Load(), 9999, "signature in the new block");
    // The value was stored through the old address, so it can only have come along with the move.
    report.Equal(Rtd::DACounts(moved, 0, 1).Load(), 1111, "outputs moved along");
    report.Equal(Rtd::DigOutBits(moved, 1).Load(), 1u << 15, "digital outputs moved along");
    report.Equal(DravikEnable(true), 1, "enable");
    // The second request must move the block as well, not just the first.
    report.Check(RTD != nullptr && RTD != moved, "the enable moved it again");
    if (RTD != nullptr) report.Equal(Rtd::State(RTD).Load(), 1, "state in the newest block");
    Finalize();
  });
  EXPECT_CHILD_OK(child);
  EXPECT_TRUE(Contains(daemon.Output(), "(moved)")) << daemon.Output();
}

TEST_F(Daemon, APeerOfAnotherUserIsRefused) {
  // Only root can take on another user's identity, so the case is skipped for anybody else.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody'";
  const uid_t other = nobody->pw_uid;
  TDaemonProcess daemon(Dir.Path(), {});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  const std::string socket = Socket();
  const std::string dir = Dir.Path();
  // The identity changes in a child, so the test process stays root. The group is switched before
  // the user, because the right to change groups is lost with root.
  const TChildResult child = RunChild([&](TChildReport& report) {
    // The effective user is the credential that the daemon sees; the file-system user stays
    // root, so that the private directory still lets the connection through to that check.
    report.Check(setegid(nobody->pw_gid) == 0 && seteuid(other) == 0, "become nobody");
    // On Linux seteuid also sets the file-system user, so this has to follow it to get root's file
    // access back.
    setfsuid(0);
    TRawClient client(socket);
    report.Check(client.Connected(), "the socket is reachable");
    const auto first = client.ReceiveReply();
    // The refusal takes the place of the greeting, so a client can tell at its first message that
    // it is not served.
    report.Check(first.has_value() && first->Kind == Wire::TKind::Refused, "refused, not greeted");
    report.Check(first.has_value() && first->Result == Wire::TResult::Refused, "result Refused");
    // Only the refusal is sent; the daemon then closes the connection itself.
    report.Check(client.Receive().Closed, "then closed");
    // The library as that user does not even try: the directory is not its own.
    setfsuid(other);
    UseDeviceDirectory(dir);
    Initialize();
    // The library has to report a missing driver here, with an invalid handle and no block.
    report.Check(hDravikVxd == DRAVIK_INVALID_HANDLE && RTD == nullptr, "the library finds no driver");
    Finalize();
  });
  EXPECT_CHILD_OK(child);
  EXPECT_TRUE(Contains(daemon.Output(), "refused client")) << daemon.Output();
  // The log has to name the user who was turned away.
  EXPECT_TRUE(Contains(daemon.Output(), "uid " + std::to_string(other))) << daemon.Output();
  // The daemon goes on serving its own user.
  TRawClient mine(socket);
  const auto hello = mine.ReceiveReply();
  EXPECT_TRUE(hello.has_value() && hello->Kind == Wire::TKind::Hello);
}

// Sends a series of malformed requests over a single connection. Each must be answered with the
// error that fits it, without closing the connection, keeping a descriptor or disturbing other
// clients.
TEST_F(Daemon, GarbageRequestsGetErrorRepliesAndHarmNobody) {
  TDaemonProcess daemon(Dir.Path(), {"--verbose"});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  std::this_thread::sleep_for(50ms);  // the readiness probe's connection has gone
  // Counted before the first client, so that any descriptor the daemon keeps later shows as a
  // difference.
  const int baseline = daemon.OpenFdCount();
  TRawClient client(Socket());
  // Takes the greeting off the connection; otherwise the first case would read it in place of its
  // reply.
  ASSERT_TRUE(client.ReceiveReply().has_value());

  // A valid request with sequence number 77 and code 4, from which most cases are derived.
  const Wire::TMessage good = Wire::EncodeRequest(Wire::TRequest{77, 4, 0, 0, 0});
  // Copies the valid request with one byte replaced, so that exactly one check can reject it.
  const auto changed = [&](std::size_t at, unsigned char value) {
    std::vector<unsigned char> bytes(good.begin(), good.end());
    bytes[at] = value;
    return bytes;
  };
  struct TCase {
    const char* Name;
    std::vector<unsigned char> Bytes;
    bool WithFd;
    Wire::TResult Result;
  };
  std::vector<unsigned char> longer(good.begin(), good.end());
  // The message starts with a valid request and goes on with filler, so its length alone is wrong.
  // It must not be cut to size and accepted.
  longer.resize(200, 0xAB);
  // The size is checked before the content, and the magic before the other fields: 32 bytes of
  // 0xFF are wrong in several places but are reported as bad magic. A descriptor sent along with a
  // valid request does not make it fail.
  const std::vector<TCase> cases = {
      {"one byte", {0x42}, false, Wire::TResult::BadSize},
      {"31 bytes", std::vector<unsigned char>(good.begin(), good.end() - 1), false, Wire::TResult::BadSize},
      {"200 bytes", longer, false, Wire::TResult::BadSize},
      {"bad magic", changed(1, 'X'), false, Wire::TResult::BadMagic},
      {"version 0", changed(4, 0), false, Wire::TResult::BadVersion},
      {"kind hello", changed(6, 3), false, Wire::TResult::BadKind},
      {"code 9", changed(12, 9), false, Wire::TResult::UnknownCode},
      {"reserved word", changed(28, 1), false, Wire::TResult::BadReserved},
      {"garbage with a descriptor", std::vector<unsigned char>(32, 0xFF), true, Wire::TResult::BadMagic},
      {"a good request with a descriptor", std::vector<unsigned char>(good.begin(), good.end()), true,
       Wire::TResult::Ok},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    int pipeFds[2] = {-1, -1};
    if (c.WithFd) {
      ASSERT_EQ(pipe(pipeFds), 0);
    }
    // Both ends close when the round finishes. Without a descriptor they hold -1, and the send
    // below passes that on as none.
    const Platform::Posix::TUniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    ASSERT_TRUE(client.Send(c.Bytes.data(), c.Bytes.size(), readEnd.Get()));
    // Collects descriptors that come with the reply; an error reply must bring none.
    std::vector<Platform::Posix::TUniqueFd> fds;
    const auto reply = client.ReceiveReply(&fds);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Kind, Wire::TKind::Reply);
    EXPECT_EQ(reply->Result, c.Result);
    // An error reply carries no data: status and generation are 0, so a client cannot mistake it
    // for an answer.
    if (c.Result != Wire::TResult::Ok) {
      EXPECT_EQ(reply->Status, 0u);
      EXPECT_EQ(reply->Generation, 0u);
      EXPECT_TRUE(fds.empty());
    }
  }
  // The daemon kept none of the descriptors sent to it: one more than before, our connection.
  EXPECT_EQ(daemon.OpenFdCount(), baseline + 1);
  // The same connection, and other clients, are served as before.
  const auto attach = Wire::EncodeRequest(Wire::TRequest{78, 1, 0, 0, 0});
  // The attach goes out on the connection that has just carried all the bad requests.
  ASSERT_TRUE(client.Send(attach.data(), attach.size()));
  std::vector<Platform::Posix::TUniqueFd> fds;
  const auto reply = client.ReceiveReply(&fds);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Result, Wire::TResult::Ok);
  // The reply repeats the request's sequence number, which lets a client match the two.
  EXPECT_EQ(reply->Sequence, 78u);
  // A successful attach hands over one descriptor with the reply.
  EXPECT_EQ(fds.size(), 1u);
  const std::string dir = Dir.Path();
  EXPECT_CHILD_OK(RunChild([&](TChildReport& report) {
    UseDeviceDirectory(dir);
    Initialize();
    report.Check(RTD != nullptr && Rtd::Signature(RTD).Load() == 9999, "a library client after the garbage");
    Finalize();
  }));
  EXPECT_TRUE(Contains(daemon.Output(), "bad request (bad size, 200 bytes)")) << daemon.Output();
}

// Starts 25 children of each of four kinds: one connects and exits, one exits right after sending
// an enable, one sends it and waits to be killed, and one loads the library and exits without
// Finalize. Afterwards the daemon must be running, hold no more descriptors than before and still
// serve clients.
TEST_F(Daemon, AHundredClientsConnectingAndDyingHarmNobody) {
  TDaemonProcess daemon(Dir.Path(), {});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  std::this_thread::sleep_for(50ms);
  const int baseline = daemon.OpenFdCount();
  const std::string socket = Socket();
  const std::string dir = Dir.Path();

  std::vector<pid_t> children;
  std::vector<pid_t> sleepers;
  for (int i = 0; i < 100; ++i) {
    const int kind = i % 4;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through _exit, because a normal return would run the destructors
    // copied from the parent, among them those of the daemon process and the directory.
    if (pid == 0) {
      if (kind == 3) {  // a full library load, then death without Finalize
        UseDeviceDirectory(dir);
        Initialize();
        _exit(RTD != nullptr ? 0 : 1);
      }
      TRawClient client(socket);
      if (!client.Connected()) _exit(1);
      if (kind == 0) _exit(0);  // connects and dies at once
      // An enable request: code 3 with argument 1. It changes the state, so its effect can be seen
      // later.
      const auto request = Wire::EncodeRequest(Wire::TRequest{1, 3, 1, 0, 0});
      // The reply is never read, so the daemon has to cope with answering a client that may be
      // gone.
      client.Send(request.data(), request.size());
      if (kind == 1) _exit(0);  // dies in the middle of its request
      pause();                  // kind 2: waits until it is killed
      _exit(0);
    }
    (kind == 2 ? sleepers : children).push_back(pid);
  }
  for (pid_t pid : children) {
    const TChildResult result = WaitChild(pid, 20s);
    EXPECT_TRUE(result.Exited && result.ExitCode == 0);
  }
  // Gives the waiting children time to connect and send before they are killed.
  std::this_thread::sleep_for(100ms);
  for (pid_t pid : sleepers) kill(pid, SIGKILL);
  // Reaps the killed children. Their results are not checked, since they end by a signal on
  // purpose.
  for (pid_t pid : sleepers) WaitChild(pid, 10s);

  EXPECT_TRUE(daemon.Running());
  // Polled, because the daemon notices closed connections only in its own time.
  EXPECT_TRUE(Eventually([&] { return daemon.OpenFdCount() == baseline; }, 5s))
      << daemon.OpenFdCount() << " descriptors, " << baseline << " before";
  EXPECT_CHILD_OK(RunChild([&](TChildReport& report) {
    UseDeviceDirectory(dir);
    Initialize();
    report.Check(RTD != nullptr, "a block after the crowd");
    // State 1 shows that requests were carried out even though their senders did not wait for an
    // answer.
    if (RTD != nullptr) report.Equal(Rtd::State(RTD).Load(), 1, "the dead clients' enables took effect");
    Finalize();
  }));
}

// The client keeps its handle while one daemon is killed and another starts in the same directory.
// The different scan rates, 1111 and 2222, tell which daemon's block the client is reading.
TEST_F(Daemon, AClientWhoseDaemonDiedReachesTheNextOneOnItsNextRequest) {
  TDaemonProcess first(Dir.Path(), {"--fscan", "1111"});
  ASSERT_TRUE(first.WaitReady()) << first.Output();
  const std::string dir = Dir.Path();
  // Taken in the parent, so that the child can kill the daemon in the middle of its own session.
  const pid_t firstPid = first.Pid();
  const TChildResult child = RunChild([&](TChildReport& report) {
    UseDeviceDirectory(dir);
    Initialize();
    if (RTD == nullptr) return report.Check(false, "a block of the first daemon");
    report.Equal(Rtd::Fscan(RTD).Load(), 1111, "the first daemon's Fscan");
    // The daemon dies under the open handle, and another one starts serving the same names.
    kill(firstPid, SIGKILL);
    // The child cannot wait for a process that it did not start, so it tries the socket until no
    // connection is accepted.
    report.Check(Eventually([&] { return !TRawClient(dir + "/DRAVIK.VXD").Connected(); }), "the first daemon is gone");
    // Belongs to the child function and is destroyed at its end, after the Finalize below.
    TDaemonProcess second(dir, {"--fscan", "2222"});
    report.Check(second.WaitReady(), "the second daemon starts");
    // The client does nothing to reconnect: this single call must reach the new daemon and
    // succeed.
    report.Equal(DravikUpdate(), 1, "the next request is answered by the second daemon");
    report.Check(RTD != nullptr && Rtd::Fscan(RTD).Load() == 2222, "the reply carries the second daemon's block");
    report.Equal(DravikEnable(true), 1, "and so is every request after it");
    if (RTD != nullptr) report.Equal(Rtd::State(RTD).Load(), 1, "enabled in the second daemon");
    Finalize();
  });
  EXPECT_CHILD_OK(child);
}

// After Finalize the block stays readable, so a late read through RTD does not crash the program,
// but writes must no longer reach the daemon. A second process looks at the daemon's block to
// prove that.
TEST_F(Daemon, AKeptRtdCanStillBeReadAfterFinalizeAndReachesNothing) {
  TDaemonProcess daemon(Dir.Path(), {"--ad", "0.3=constant 2.5"});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  const std::string dir = Dir.Path();
  const TChildResult child = RunChild([&](TChildReport& report) {
    UseDeviceDirectory(dir);
    Initialize();
    if (RTD == nullptr) return report.Check(false, "a block");
    Finalize();
    // Clients that test RTD for null will still find a block here, so the pointer alone does not
    // say whether the driver is open.
    report.Check(RTD != nullptr, "RTD keeps its value after Finalize");
    report.Equal(Rtd::Signature(RTD).Load(), 9999, "the last block can still be read");
    report.Check(std::fabs(ADVoltage(0, 3) - 2.5) < 0.001, "ADVoltage reads the last block");
    SetDAVoltage(0, 1, 5.0);  // the handle is closed: this must not reach the driver
  });
  EXPECT_CHILD_OK(child);
  const TChildResult other = RunChild([&](TChildReport& report) {
    UseDeviceDirectory(dir);
    Initialize();
    report.Check(RTD != nullptr, "a block");
    // Output 1 still has its initial 0; a value for 5 V here would mean that the write got
    // through.
    if (RTD != nullptr) report.Equal(Rtd::DACounts(RTD, 0, 1).Load(), 0, "no output came from a closed handle");
    Finalize();
  });
  EXPECT_CHILD_OK(other);
}

// The daemon may open only 20 descriptors while 30 clients stay connected. It has to greet those
// it can, refuse the others at once, rest while the table is full, and log one pair of lines per
// episode rather than one per client.
TEST_F(Daemon, RunningOutOfDescriptorsNeitherSpinsNorFloodsTheLog) {
  TDaemonProcess daemon(Dir.Path(), {}, [] {
    // The limit has to hold for the daemon alone; the test process itself keeps 30 connections
    // open.
    const rlimit limit{20, 20};
    setrlimit(RLIMIT_NOFILE, &limit);
  });
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  // More clients than the daemon has descriptors for: each hears at once whether it is served.
  std::vector<std::unique_ptr<TRawClient>> clients;
  int greeted = 0, refused = 0;
  // The clients stay in the vector, so their connections remain open and no descriptor comes free
  // in the daemon during the loop.
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    clients.push_back(std::make_unique<TRawClient>(Socket()));
    // Says little about being served: the kernel completes a connection to a listening socket
    // before the daemon accepts it. Only the first message tells.
    ASSERT_TRUE(clients.back()->Connected());
    const auto message = clients.back()->ReceiveReply(nullptr, 2s);
    EXPECT_TRUE(message.has_value()) << "the daemon left a client waiting";
    if (!message) continue;
    if (message->Kind == Wire::TKind::Hello) ++greeted;
    if (message->Kind == Wire::TKind::Refused) ++refused;
  }
  EXPECT_GT(greeted, 0);
  EXPECT_GT(refused, 0);
  // Each client got one of the two messages; none was dropped or sent something else.
  EXPECT_EQ(greeted + refused, 30);
  // With the table full it waits like an idle daemon, instead of trying again and again.
  const double before = daemon.CpuSeconds();
  std::this_thread::sleep_for(500ms);
  // A loop that retries accept without waiting would use close to 0.5 s of processor time in this
  // span.
  EXPECT_LT(daemon.CpuSeconds() - before, 0.25) << "the daemon spins";
  // Closes all connections together, which ends the shortage.
  clients.clear();
  // Served again once the daemon has seen the clients go and has descriptors free.
  EXPECT_TRUE(Eventually([&] {
    TRawClient later(Socket());
    const auto hello = later.ReceiveReply(nullptr, 1s);
    return hello.has_value() && hello->Kind == Wire::TKind::Hello;
  }, 5s));
  // One line for each episode, and each episode ends with the line that says so. A loaded
  // machine may let a descriptor come free between two clients, which makes two episodes of
  // one burst; a daemon that floods its log says it once for each client it turns away.
  const std::string log = daemon.Stop(SIGTERM).Output;
  std::istringstream lines(log);
  std::size_t episodes = 0;
  // Follows the log line by line: a shortage line opens an episode, and the line about accepting
  // again closes it. Two openings in a row, or a closing without an opening, are errors.
  bool inEpisode = false;
  for (std::string line; std::getline(lines, line);) {
    if (Contains(line, "Too many open files")) {
      EXPECT_FALSE(inEpisode) << "a second line within one episode:\n" << log.substr(0, 2000);
      inEpisode = true;
      ++episodes;
    } else if (Contains(line, "accepting clients again")) {
      EXPECT_TRUE(inEpisode) << "an episode's end without its start:\n" << log.substr(0, 2000);
      inEpisode = false;
    }
  }
  EXPECT_GE(episodes, 1u) << log.substr(0, 2000);
  // Logging each refusal would make the two numbers equal.
  EXPECT_LT(episodes, static_cast<std::size_t>(refused)) << "a line for each client turned away:\n"
                                                         << log.substr(0, 2000);
  // The daemon served a new client before it was stopped, so its log must hold the closing line.
  EXPECT_FALSE(inEpisode) << "the last episode never ended:\n" << log.substr(0, 2000);
}

TEST_F(Daemon, AFullDaemonSaysSoToEachClientAndLogsTheEpisodeOnce) {
  // Room for a thousand and one clients in both processes, so that the cap, not the
  // descriptor table, is what turns clients away.
  TDaemonProcess daemon(Dir.Path(), {});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  std::this_thread::sleep_for(50ms);  // the readiness probe's connection has gone
  std::vector<std::unique_ptr<TRawClient>> served;
  // Waiting for each greeting makes sure that the client counts as served before the next one
  // connects, so the daemon is exactly full after the loop.
  for (int i = 0; i < 1000; ++i) {
    served.push_back(std::make_unique<TRawClient>(Socket()));
    const auto hello = served.back()->ReceiveReply();
    ASSERT_TRUE(hello.has_value() && hello->Kind == Wire::TKind::Hello) << "client " << i;
  }
  for (int i = 0; i < 20; ++i) {
    // Lives for one round only, so the crowd comes one by one and not as 20 open connections.
    TRawClient crowd(Socket());
    const auto refusal = crowd.ReceiveReply();
    ASSERT_TRUE(refusal.has_value()) << "client " << i;
    EXPECT_EQ(refusal->Kind, Wire::TKind::Refused);
    EXPECT_EQ(refusal->Result, Wire::TResult::Full) << "not the refusal of a stranger";
    // In a refusal for a full daemon the status field carries the number of clients served.
    EXPECT_EQ(refusal->Status, 1000u) << "the number of clients served";
  }
  // Closes the last connection and so frees one place.
  served.pop_back();
  // A try may still be refused until the daemon has seen the connection close, so it is repeated
  // with a new client each time.
  EXPECT_TRUE(Eventually([&] {
    TRawClient later(Socket());
    const auto hello = later.ReceiveReply(nullptr, 1s);
    return hello.has_value() && hello->Kind == Wire::TKind::Hello;
  })) << "a place came free";
  // Done before the stop, so that the daemon is stopped with the clients already disconnecting.
  served.clear();
  const std::string log = daemon.Stop(SIGTERM).Output;
  std::istringstream lines(log);
  std::vector<std::string> said;
  for (std::string line; std::getline(lines, line);)
    if (Contains(line, "clients")) said.push_back(line);
  // One line opens the episode and one closes it, however many clients were turned away in
  // between.
  ASSERT_EQ(said.size(), 2u) << log.substr(0, 2000);
  EXPECT_TRUE(Contains(said[0], "serving 1000 clients")) << said[0];
  // The crowd, and perhaps a try of the new client before the daemon saw the place come free.
  const std::size_t count = said[1].find(" turned away");
  // Searches backwards from the count's end for the bracket that opens it: for \"(20 turned away\"
  // the text between the two positions is \"20\".
  const std::size_t open = said[1].rfind('(', count);
  ASSERT_TRUE(count != std::string::npos && open != std::string::npos) << said[1];
  // At least the 20 of the crowd, and more if the new client was refused before it got its place.
  EXPECT_GE(std::stoi(said[1].substr(open + 1, count - open - 1)), 20) << said[1];
}

}  // namespace
