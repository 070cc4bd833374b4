// InProcessDriver_test.cpp - the simulated driver loaded into the library's process: loading, requests, unloading, faults.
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

namespace {

using namespace Testing;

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
constexpr std::uint32_t ThisArchitecture = 0;
#endif

// From now on no thread of this process can start a thread, as under a tight limit of memory
// or of threads: clone3 is missing (so that the C library falls back to clone) and clone with
// CLONE_THREAD fails with EAGAIN. Everything else goes on as before. False when the filter
// cannot be installed here.
bool ForbidNewThreads() {
  if (ThisArchitecture == 0) return false;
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
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The start addresses of this process's mappings below 4 GiB.
std::set<std::uintptr_t> LowMappings() {
  std::set<std::uintptr_t> starts;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::uintptr_t start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    if (start < 0x100000000u) starts.insert(start);
  }
  return starts;
}

class InProcessDriver : public ::testing::Test {
protected:
  TTempDir Dir;  // a device directory where no daemon listens
};

TEST_F(InProcessDriver, ADriverWhoseTickerCannotStartDidNotOpen) {
  const std::string dir = Dir.Path();
  const TChildResult child = RunChild([&](TChildReport& report) {
    UseDeviceDirectory(dir, true);
    if (!ForbidNewThreads()) {
      std::puts("SKIP: cannot forbid new threads here");
      return;
    }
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
  if (Contains(child.Output, "SKIP:")) GTEST_SKIP() << child.Output;
  EXPECT_TRUE(Contains(child.Output, "Could not open DRAVIK.VXD")) << child.Output;
}

TEST_F(InProcessDriver, AScenarioThatIsNotARegularFileIsRefusedAtOnce) {
  const std::string fifo = Dir.Path() + "/fifo.scenario";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = Dir.Path() + "/folder.scenario";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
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
          setenv("DRAVIK_SCENARIO", c.Path.c_str(), 1);
          Initialize();
          report.Check(hDravikVxd == DRAVIK_INVALID_HANDLE && RTD == nullptr, "no driver");
          Finalize();
        },
        10s);
    EXPECT_CHILD_OK(child);
    EXPECT_TRUE(Contains(child.Output, c.Said)) << child.Output;
    EXPECT_TRUE(Contains(child.Output, "Could not open DRAVIK.VXD")) << child.Output;
  }
}

TEST_F(InProcessDriver, AKeptRtdCanStillBeReadAfterFinalize) {
  const std::string dir = Dir.Path();
  const TChildResult child = RunChild([&](TChildReport& report) {
    UseDeviceDirectory(dir, true);
    Initialize();
    if (RTD == nullptr) return report.Check(false, "the in-process driver's block");
    report.Equal(DravikEnable(true), 1, "enable");
    Finalize();  // unloads the driver: its last handle was opened with delete-on-close
    report.Check(RTD != nullptr, "RTD keeps its value after Finalize");
    report.Equal(Rtd::Signature(RTD).Load(), 9999, "the last block can still be read");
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
