// InProcessDriver_test.cpp - the simulated driver loaded into the library's process.
// Loading, requests, unloading, faults.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "BlockAccess.h"
#include "DaemonHarness.h"
#include "Dravik.h"
#include "platform/channel/DeviceIo.h"
#include "platform/channel/DevicesPosix.h"

namespace {

using namespace Testing;

// A macro, so that a failure is reported at the line of the calling test. The argument is bound to
// a reference once, so an expression that runs a child runs it a single time, and the do/while
// lets the macro stand as one statement. The child's output is printed with either failure.
#define EXPECT_CHILD_OK(result)                                                         \
  do {                                                                                  \
    const Testing::TChildResult& r_ = (result);                                         \
    EXPECT_FALSE(r_.TimedOut) << r_.Output;                                             \
    EXPECT_TRUE(r_.Exited && r_.ExitCode == 0) << "exit " << r_.ExitCode << " signal " \
                                               << r_.Signal << "\n" << r_.Output;       \
  } while (0)

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

#if defined(__x86_64__)
constexpr std::uint32_t ThisArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t ThisArchitecture = AUDIT_ARCH_AARCH64;
#else
// Zero means there is no filter for this architecture; ForbidNewThreads then returns false and its
// test is skipped.
constexpr std::uint32_t ThisArchitecture = 0;
#endif

// From now on no thread of this process can start a thread, as under a tight limit of memory
// or of threads: clone3 is missing (so that the C library falls back to clone) and clone with
// CLONE_THREAD fails with EAGAIN. Everything else goes on as before. False when the filter
// cannot be installed here.
bool ForbidNewThreads() {
  if (ThisArchitecture == 0) return false;
  // Jump offsets count the instructions to skip, so adding one means adjusting the jumps across
  // it. A foreign architecture is allowed at once, because its call numbers mean something else.
  // clone3 is refused outright, since its flags lie behind a pointer that a filter cannot follow.
  // Any call other than clone skips three instructions to the final ALLOW, and so does a clone
  // without CLONE_THREAD after its flag test, which keeps fork working.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ThisArchitecture, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      // The low 32 bits of the flags argument (both targets are little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // The first prctl has to come first: without privileges the kernel accepts a filter only once
  // no_new_privs is set. The filter holds for the calling thread and what it creates afterwards,
  // and cannot be removed, so call this in a child process before it has other threads.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The start addresses of this process's mappings below 4 GiB.
std::set<std::uintptr_t> LowMappings() {
  std::set<std::uintptr_t> starts;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // A line begins with the range in hex, "start-end ...". For "10000000-10001000 r--p" the part
    // before the dash gives 0x10000000.
    const std::uintptr_t start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    // The driver's reply carries the block's address in 32 bits, so a block can only lie below
    // this limit, and a block left behind would show up here.
    if (start < 0x100000000u) starts.insert(start);
  }
  return starts;
}

const char* const First = "\\\\.\\DRAVIK.VXD";
const char* const Second = "\\\\.\\DRAVIK";

// The in-process simulated driver through the system's table, the way the library opens it, or
// through the whole library in a child process.
class InProcessDriver : public ::testing::Test {
protected:
  const Platform::TDeviceOps& Ops = Platform::SystemDeviceOps();
  // Holds for the whole test. A test may set the variable again in an inner scope, and the earlier
  // value returns when that scope ends.
  TScopedEnvironment Simulate{"DRAVIK_SIMULATE", "1"};
  // A device directory that does not exist: no daemon, so only the in-process driver answers.
  TScopedEnvironment DeviceDir{"DRAVIK_DEVICE_DIR", "/nonexistent/dravik-test"};
  // Null unsets the variable, so a scenario set in the shell that runs the tests cannot change the
  // defaults they expect.
  TScopedEnvironment Scenario{"DRAVIK_SCENARIO", nullptr};
  TTempDir Dir;  // a private device directory where no daemon listens

  // With delete-on-close the driver is unloaded when its last handle closes. The tests rely on
  // this to get a fresh driver at the next open, so each handle opened has to be closed.
  Platform::THandle Open(const char* name) {
    return Ops.CreateFile(name, Platform::GenericRead, 0, 0, Platform::FileFlagDeleteOnClose);
  }
  // Sends one request and returns the first word of the reply, with the block's address from the
  // second word in *address. Only the low byte of the argument is sent, so 256 would arrive as 0.
  // The result of DeviceIoControl is not checked: a refused request leaves the buffer zero, and
  // the caller sees status 0 and address 0.
  std::uint32_t Request(Platform::THandle handle, std::uint32_t code, std::uint32_t argument,
                        std::uint32_t* address) {
    unsigned char in[8] = {static_cast<unsigned char>(argument)};
    unsigned char out[132] = {};
    std::uint32_t returned = 0;
    Ops.DeviceIoControl(handle, code, in, 8, out, 132, &returned);
    *address = out[4] | (out[5] << 8) | (out[6] << 16) | (std::uint32_t{out[7]} << 24);
    // The top byte is widened to 32 unsigned bits before the shift; promoted to int, a value such
    // as 0x80 shifted by 24 would not fit.
    return out[0] | (out[1] << 8) | (out[2] << 16) | (std::uint32_t{out[3]} << 24);
  }
  // Usable as a pointer because the driver runs in this very process. The address is widened
  // without sign, so one at or above 0x80000000 stays below 4 GiB.
  static TRTDBlock* BlockAt(std::uint32_t address) {
    return reinterpret_cast<TRTDBlock*>(static_cast<std::uintptr_t>(address));
  }
  // With no open recorded it returns a default entry, since back() on an empty list is undefined.
  static Platform::Posix::TDeviceOpen LastOpen() {
    const auto opens = Platform::Posix::RecentDeviceOpens();
    return opens.empty() ? Platform::Posix::TDeviceOpen{} : opens.back();
  }
};

TEST_F(InProcessDriver, FirstNameLoadsItOnlyWhenAsked) {
  EXPECT_EQ(Open(Second), Platform::InvalidHandle) << "the module name loads no driver file";
  {
    TScopedEnvironment off("DRAVIK_SIMULATE", "0");
    // The flag is 0 only inside this block; the open after it succeeds because the fixture's 1 is
    // back.
    EXPECT_EQ(Open(First), Platform::InvalidHandle);
  }
  const Platform::THandle handle = Open(First);
  ASSERT_NE(handle, Platform::InvalidHandle);
  EXPECT_NE(handle, 0u);
  std::uint32_t address = 0;
  Request(handle, 1, 0, &address);
  ASSERT_NE(address, 0u);
  EXPECT_EQ(Rtd::Signature(BlockAt(address)).Load(), 9999);
  // The default when no scenario is given. The scenario test below sets ncards to 1 and finds 0
  // here instead.
  EXPECT_EQ(Rtd::Port(BlockAt(address), 1).Load(), 0x310);
  EXPECT_TRUE(Ops.CloseHandle(handle));
  EXPECT_FALSE(Ops.CloseHandle(handle)) << "a closed handle is gone";
}

TEST_F(InProcessDriver, WithoutADaemonOnlyTheSimulationFlagOpensTheFirstName) {
  // Replaces the fixture's missing directory with one that exists but has no daemon, so the cases
  // differ only in name and flag.
  TScopedEnvironment privateDirectory("DRAVIK_DEVICE_DIR", Dir.Path().c_str());
  struct TCase {
    const char* Name;
    const char* Device;
    const char* Simulate;  // null: unset
    bool Opens;
  } const cases[] = {
      {"first name, no flag", First, nullptr, false},
      {"second name, no flag", Second, nullptr, false},
      {"first name, flag 0", First, "0", false},
      {"first name, flag 1", First, "1", true},
      {"second name, flag 1", Second, "1", false},
      {"another name, flag 1", "\\\\.\\OTHER", "1", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScopedEnvironment simulate("DRAVIK_SIMULATE", c.Simulate);
    const Platform::THandle handle = Open(c.Device);
    EXPECT_EQ(handle != Platform::InvalidHandle, c.Opens);
    // An open that succeeds must also answer a request. The close unloads the driver, so the next
    // case does not find it already loaded.
    if (handle != Platform::InvalidHandle) {
      std::uint32_t address = 0;
      Request(handle, 1, 0, &address);
      EXPECT_NE(address, 0u);
      Ops.CloseHandle(handle);
    }
  }
}

// Each open says which driver it reached, or where it found none.
TEST_F(InProcessDriver, EachOpenRecordsTheDriverItReached) {
  // The path where a daemon's socket would be: the device directory plus the name without its
  // "\\.\" prefix.
  const std::string socket = Dir.Path() + "/DRAVIK.VXD";
  // Once with an existing directory and once with a missing one: the record must be the same, with
  // neither path nor error.
  for (const std::string& directory : {Dir.Path(), std::string("/nonexistent/dravik-test")}) {
    SCOPED_TRACE(directory);
    TScopedEnvironment where("DRAVIK_DEVICE_DIR", directory.c_str());
    const Platform::THandle handle = Open(First);
    ASSERT_NE(handle, Platform::InvalidHandle);
    const Platform::Posix::TDeviceOpen opened = LastOpen();
    EXPECT_EQ(opened.DeviceName, First);
    EXPECT_EQ(opened.Route, Platform::Posix::TDeviceRoute::InProcess);
    EXPECT_EQ(opened.Handle, handle);
    EXPECT_EQ(opened.Path, "");
    EXPECT_FALSE(opened.Error.has_value());
    Ops.CloseHandle(handle);
  }
  TScopedEnvironment where("DRAVIK_DEVICE_DIR", Dir.Path().c_str());
  // With the flag unset nothing is left to answer, so the record must name the socket that was
  // tried, in its path and again in the error's text.
  TScopedEnvironment off("DRAVIK_SIMULATE", nullptr);
  EXPECT_EQ(Open(First), Platform::InvalidHandle);
  const Platform::Posix::TDeviceOpen none = LastOpen();
  EXPECT_EQ(none.Route, Platform::Posix::TDeviceRoute::NoDaemon);
  EXPECT_EQ(none.Path, socket);
  ASSERT_TRUE(none.Error.has_value());
  EXPECT_EQ(none.Error->Kind, Platform::TErrorKind::NotFound);
  EXPECT_NE(none.Error->Message.find(socket), std::string::npos) << none.Error->Message;
}

TEST_F(InProcessDriver, DriverKeepsItsStateWhileAHandleIsOpenAndUnloadsAtTheLastClose) {
  const Platform::THandle first = Open(First);
  const Platform::THandle second = Open(First);
  ASSERT_NE(first, Platform::InvalidHandle);
  // Two opens give two handles, although both reach the same driver.
  ASSERT_NE(second, first);
  std::uint32_t address = 0;
  Request(first, 3, 1, &address);
  // Code 3 went through the first handle and code 2 goes through the second. State 3 needs both,
  // so the handles share one driver.
  EXPECT_NE(Request(second, 2, 0, &address), 0u);
  EXPECT_EQ(Rtd::State(BlockAt(address)).Load(), 3);
  EXPECT_NE(Rtd::RunFlag(BlockAt(address)).Load(), 0);
  Ops.CloseHandle(first);
  // The first handle is closed by now. The state is still 3, so closing one of two handles neither
  // unloads nor resets the driver.
  Request(second, 4, 0, &address);
  EXPECT_EQ(Rtd::State(BlockAt(address)).Load(), 3);
  Ops.CloseHandle(second);

  // Loaded afresh after the last close: idle again.
  const Platform::THandle third = Open(First);
  Request(third, 1, 0, &address);
  EXPECT_EQ(Rtd::State(BlockAt(address)).Load(), 0);
  Ops.CloseHandle(third);
}

TEST_F(InProcessDriver, RequestsOnUnknownHandlesFailAndLeaveTheReplyClear) {
  unsigned char in[8] = {};
  unsigned char out[132] = {};
  std::uint32_t returned = 7;
  EXPECT_FALSE(Ops.DeviceIoControl(0x12345, 4, in, 8, out, 132, &returned));
  EXPECT_FALSE(Ops.DeviceIoControl(Platform::InvalidHandle, 4, in, 8, out, 132, &returned));
  // Request() above depends on this: it ignores the failure and reads status and address from the
  // buffer, which must then be zero.
  for (unsigned char byte : out) EXPECT_EQ(byte, 0);
}

TEST_F(InProcessDriver, ItReadsItsScenario) {
  const std::string good = Dir.Path() + "/good.scenario";
  Testing::WriteWholeFile(good, "[driver]\nfscan = 1234\nncards = 1\n[card 0]\nad2 = constant -5\n");
  const std::string bad = Dir.Path() + "/bad.scenario";
  Testing::WriteWholeFile(bad, "[driver]\nfscan = fast\n");

  {
    TScopedEnvironment scenario("DRAVIK_SCENARIO", good.c_str());
    const Platform::THandle handle = Open(First);
    ASSERT_NE(handle, Platform::InvalidHandle);
    std::uint32_t address = 0;
    Request(handle, 1, 0, &address);
    ASSERT_NE(address, 0u);
    EXPECT_EQ(Rtd::Fscan(BlockAt(address)).Load(), 1234);
    EXPECT_EQ(Rtd::NCards(BlockAt(address)).Load(), 1);
    // The constant -5 becomes -5 x 3276.8 = -16384 counts, that is 32768 counts for 10.
    EXPECT_EQ(Rtd::ADCounts(BlockAt(address), 0, 2).Load(), -16384);
    EXPECT_EQ(Rtd::Port(BlockAt(address), 1).Load(), 0);
    Ops.CloseHandle(handle);  // the delete-on-close open unloads it again
  }

  TScopedEnvironment scenario("DRAVIK_SCENARIO", bad.c_str());
  // Capturing has to start before the open, because the scenario is read and its error printed
  // during that call.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Open(First), Platform::InvalidHandle);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(bad + ":2: fscan 'fast'"), std::string::npos) << said;
  const Platform::Posix::TDeviceOpen failed = LastOpen();
  // A driver that was asked for but failed to load is recorded differently from finding no daemon,
  // which gives NoDaemon.
  EXPECT_EQ(failed.Route, Platform::Posix::TDeviceRoute::InProcessFailed);
  ASSERT_TRUE(failed.Error.has_value());
  EXPECT_EQ(failed.Error->File, bad);
  EXPECT_EQ(failed.Error->Line, 2);
}

TEST_F(InProcessDriver, ADriverWhoseTickerCannotStartDidNotOpen) {
  const std::string dir = Dir.Path();
  // Runs in a child because the filter cannot be taken off again and would stop the later tests in
  // this process from starting threads.
  const TChildResult child = RunChild([&](TChildReport& report) {
    UseDeviceDirectory(dir, true);
    if (!ForbidNewThreads()) {
      // The child cannot skip the parent's test itself. It prints this mark and ends normally, and
      // the parent looks for the mark in the output.
      std::puts("SKIP: cannot forbid new threads here");
      return;
    }
    // Taken before the first load, so that a block from either attempt would count as a difference
    // at the end.
    const std::set<std::uintptr_t> before = LowMappings();
    Initialize();  // must not end the process
    report.Check(hDravikVxd == DRAVIK_INVALID_HANDLE, "no driver handle");
    report.Check(RTD == nullptr, "no block");
    report.Equal(DravikUpdate(), 0, "a request without driver");
    Finalize();
    // Nothing is left half set up: a second load fails the same way, and no block stays mapped.
    Initialize();
    report.Check(hDravikVxd == DRAVIK_INVALID_HANDLE && RTD == nullptr, "the second load finds no driver either");
    Finalize();
    report.Check(LowMappings() == before, "no block is left mapped");
  });
  EXPECT_CHILD_OK(child);
  // Has to come before the check of the library's message, which a child that skipped has not
  // printed.
  if (Contains(child.Output, "SKIP:")) GTEST_SKIP() << child.Output;
  EXPECT_TRUE(Contains(child.Output, "Could not open DRAVIK.VXD")) << child.Output;
}

TEST_F(InProcessDriver, AScenarioThatIsNotARegularFileIsRefusedAtOnce) {
  const std::string fifo = Dir.Path() + "/fifo.scenario";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = Dir.Path() + "/folder.scenario";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // Each of these could hang a simple reader: opening a FIFO for reading waits for a writer, and
  // /dev/zero never ends. The refusal must therefore come from the file's type, and the child gets
  // ten seconds so that a hang fails the test.
  struct TCase {
    std::string Path;
    std::string Said;
  } const cases[] = {
      {fifo, fifo + ": not a regular file (a FIFO)"},
      {"/dev/zero", "/dev/zero: not a regular file (a character device)"},
      {folder, folder + ": not a regular file (a directory)"},
  };
  const std::string dir = Dir.Path();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    const TChildResult child = RunChild(
        [&](TChildReport& report) {
          UseDeviceDirectory(dir, true);
          // Set in the child, so the parent's environment stays as the fixture made it.
          setenv("DRAVIK_SCENARIO", c.Path.c_str(), 1);
          Initialize();
          report.Check(hDravikVxd == DRAVIK_INVALID_HANDLE && RTD == nullptr, "no driver");
          Finalize();
        },
        10s);
    EXPECT_CHILD_OK(child);
    // The output must hold both the exact reason, with path and file type, and the library's
    // general message that it could not open the driver.
    EXPECT_TRUE(Contains(child.Output, c.Said)) << child.Output;
    EXPECT_TRUE(Contains(child.Output, "Could not open DRAVIK.VXD")) << child.Output;
  }
}

TEST_F(InProcessDriver, AKeptRtdCanStillBeReadAfterFinalize) {
  const std::string dir = Dir.Path();
  const TChildResult child = RunChild([&](TChildReport& report) {
    UseDeviceDirectory(dir, true);
    Initialize();
    // Stops here without a block, since the checks below read through RTD.
    if (RTD == nullptr) return report.Check(false, "the in-process driver's block");
    // Leaves the driver in a state other than 0, so that the 0 checked after the second load can
    // only come from a new driver.
    report.Equal(DravikEnable(true), 1, "enable");
    Finalize();  // unloads the driver: its last handle was opened with delete-on-close
    report.Check(RTD != nullptr, "RTD keeps its value after Finalize");
    report.Equal(Rtd::Signature(RTD).Load(), 9999, "the last block can still be read");
    // A range around 0.3, because a value held in whole counts seldom converts back exactly: at
    // 3276.8 counts per volt, 0.3 would be 983.04.
    report.Check(ADVoltage(0, 3) > 0.29 && ADVoltage(0, 3) < 0.31, "ADVoltage reads the last block");
    SetDAVoltage(0, 1, 5.0);  // nor does a write fault
    // A new load gets a new driver, and its block.
    Initialize();
    report.Check(RTD != nullptr && Rtd::State(RTD).Load() == 0, "a fresh driver after the next load");
    Finalize();
  });
  EXPECT_CHILD_OK(child);
}

}  // namespace
