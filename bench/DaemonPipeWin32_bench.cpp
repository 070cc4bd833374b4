// DaemonPipeWin32_bench.cpp - dravikd.exe's request round trip against a bare named-pipe one.
// Also its CPU use at Fscan 1000.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/channel/DeviceIo.h"
#include "platform/channel/DevicesWin32.h"

// Google Benchmark has no build for the Windows target in Debian, so this program times its
// loops itself, in the same run, and prints one line each:
//
//   DaemonPipe_bench [--quick] DRAVIKD.EXE
//
// - BareNamedPipeRoundTrip: 32 bytes to an echo server in another process (this program,
//   started with --echo) and back, on a message-mode pipe: the transport's own cost;
// - DravikdControlRequest: DravikUpdate's control request through the device layer to
//   dravikd.exe and its reply, the library's whole way (goal: at most 2 x the bare round trip);
// - DravikdCpu: dravikd.exe's processor time while it serves one open handle at Fscan 1000 and
//   nothing asks it anything, as a share of one core (goal: under 2 %).
// Each round trip is the median of 5 batches. --quick runs short batches, for the test stage.
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t DriverUpdate = 4;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "DaemonPipe_bench: %s (error %lu)\n", what.c_str(), ::GetLastError());
  std::exit(1);
}

HANDLE Start(const std::string& commandLine) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::string line = commandLine;
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    Die("cannot start " + commandLine);
  ::CloseHandle(process.hThread);
  return process.hProcess;
}

std::string ThisProgram() {
  char path[MAX_PATH] = {};
  return std::string(path, ::GetModuleFileNameA(nullptr, path, MAX_PATH));
}

// The echo server: one connection, each message sent back, until the client goes.
int Echo(const char* name) {
  HANDLE pipe = ::CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                   128, 128, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) Die("cannot create the echo pipe");
  if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) Die("no echo client");
  unsigned char message[32];
  DWORD size = 0, written = 0;
  while (::ReadFile(pipe, message, sizeof message, &size, nullptr) && ::WriteFile(pipe, message, size, &written, nullptr)) {
  }
  ::CloseHandle(pipe);
  return 0;
}

template <typename TRoundTrip>
double MedianMicroseconds(int rounds, TRoundTrip roundTrip) {
  std::vector<double> batches;
  for (int batch = 0; batch < 5; ++batch) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) roundTrip();
    batches.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds);
  }
  std::sort(batches.begin(), batches.end());
  return batches[2];
}

double BareRoundTrip(int rounds) {
  const std::string name = "\\\\.\\pipe\\dravik-bench-echo-" + std::to_string(::GetCurrentProcessId());
  HANDLE server = Start("\"" + ThisProgram() + "\" --echo " + name);
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int waited = 0; pipe == INVALID_HANDLE_VALUE && waited < 20000; waited += 10) {
    pipe = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) ::Sleep(10);
  }
  if (pipe == INVALID_HANDLE_VALUE) Die("the echo server did not start");
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  unsigned char message[32] = {1, 2, 3};
  const double microseconds = MedianMicroseconds(rounds, [&] {
    DWORD done = 0;
    if (!::WriteFile(pipe, message, sizeof message, &done, nullptr) ||
        !::ReadFile(pipe, message, sizeof message, &done, nullptr) || done != sizeof message)
      Die("the echo round trip failed");
  });
  ::CloseHandle(pipe);
  ::WaitForSingleObject(server, 10000);
  ::CloseHandle(server);
  return microseconds;
}

// dravikd.exe in a name space of this run, for as long as the object lives.
class TDaemon {
public:
  TDaemon(const std::string& program, const std::string& space, const std::string& options) : FSpace(space) {
    _putenv_s("DRAVIK_DEVICE_DIR", space.c_str());
    FProcess = Start("\"" + program + "\" -d " + space + " " + options);
    const auto sid = Platform::Win32::UserSid();
    if (!sid) Die(sid.Error().Message);
    const std::string pipe = Platform::Win32::PipeName(*sid, space, "DRAVIK.VXD");
    for (int waited = 0; !::WaitNamedPipeA(pipe.c_str(), 0); waited += 10) {
      if (waited > 30000) Die("dravikd.exe did not start");
      ::Sleep(10);
    }
    FProgram = program;
  }
  ~TDaemon() {
    HANDLE stop = Start("\"" + FProgram + "\" --stop -d " + FSpace);
    ::WaitForSingleObject(stop, 20000);
    ::CloseHandle(stop);
    ::WaitForSingleObject(FProcess, 20000);
    ::CloseHandle(FProcess);
  }
  TDaemon(const TDaemon&) = delete;
  TDaemon& operator=(const TDaemon&) = delete;

  // Processor time of the daemon so far, in seconds. Wine keeps no live count of another
  // process's times, so under Wine they are read from the host's /proc (drive Z: is the host's
  // root) for the host process whose command line is this daemon's; on Windows from the system.
  double CpuSeconds() const {
    if (const double host = HostCpuSeconds(); host >= 0.0) return host;
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(FProcess, &created, &exited, &kernel, &user)) Die("no process times");
    const auto seconds = [](const FILETIME& time) {
      return static_cast<double>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
  }

private:
  // utime + stime of the host process running this daemon, or -1 when there is no such /proc.
  double HostCpuSeconds() const {
    const std::string marker = "-d" + std::string(1, '\0') + FSpace;
    WIN32_FIND_DATAA found{};
    HANDLE search = ::FindFirstFileA("Z:\\proc\\*", &found);
    if (search == INVALID_HANDLE_VALUE) return -1.0;
    double seconds = -1.0;
    do {
      const std::string pid = found.cFileName;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (ReadAll("Z:\\proc\\" + pid + "\\cmdline").find(marker) == std::string::npos) continue;
      const std::string stat = ReadAll("Z:\\proc\\" + pid + "\\stat");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // Fields after the command's ")": state is the 3rd of the line, utime the 14th, stime the 15th.
      unsigned long long utime = 0, stime = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                      &stime) == 2)
        seconds = static_cast<double>(utime + stime) / 100.0;  // USER_HZ
      break;
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return seconds;
  }

  static std::string ReadAll(const std::string& path) {
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string text;
    char buffer[4096];
    DWORD count = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &count, nullptr) && count > 0) text.append(buffer, count);
    ::CloseHandle(file);
    return text;
  }

  std::string FSpace, FProgram;
  HANDLE FProcess = nullptr;
};

// The library's device layer, as Dravik.dll's units use it.
Platform::THandle OpenDriver() {
  const Platform::THandle handle = Platform::DeviceOps().CreateFile(
      "\\\\.\\DRAVIK.VXD", Platform::GenericRead, 0, 0, Platform::FileFlagDeleteOnClose);
  if (handle == Platform::InvalidHandle) Die("the device layer did not reach dravikd.exe");
  return handle;
}

std::uint32_t Request(Platform::THandle handle, std::uint32_t code) {
  unsigned char in[8] = {}, out[8] = {};
  std::uint32_t returned = 0;
  if (!Platform::DeviceOps().DeviceIoControl(handle, code, in, sizeof in, out, sizeof out, &returned) || returned != 8)
    Die("a control request failed");
  return out[0] | (std::uint32_t{out[1]} << 8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--echo") == 0) return Echo(argv[2]);
  const bool quick = argc == 3 && std::strcmp(argv[1], "--quick") == 0;
  if (argc != (quick ? 3 : 2)) {
    std::fprintf(stderr, "usage: DaemonPipe_bench [--quick] DRAVIKD.EXE\n");
    return 2;
  }
  const std::string dravikd = argv[argc - 1];
  const int rounds = quick ? 50 : 2000;
  const std::string space = "bench-" + std::to_string(::GetCurrentProcessId());

  const double bare = BareRoundTrip(rounds);
  std::printf("BareNamedPipeRoundTrip   %9.2f us\n", bare);
  double cpuShare = 0.0, cpuSeconds = 0.0, wallSeconds = 0.0;
  {
    TDaemon daemon(dravikd, space, "--fscan 1000");
    const Platform::THandle handle = OpenDriver();
    Request(handle, 1);  // the attach maps the block
    const double request = MedianMicroseconds(rounds, [&] { Request(handle, DriverUpdate); });
    std::printf("DravikdControlRequest    %9.2f us   ratio %.2f (goal: at most 2)\n", request, request / bare);
    std::fflush(stdout);
    const double idleSeconds = quick ? 0.5 : 5.0;
    const double before = daemon.CpuSeconds();
    const auto start = Clock::now();
    ::Sleep(static_cast<DWORD>(idleSeconds * 1000));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double after = daemon.CpuSeconds();
    cpuSeconds = after - before;
    if (quick) std::printf("(daemon processor time %.6f s, then %.6f s)\n", before, after);
    cpuShare = cpuSeconds / wall * 100.0;
    wallSeconds = wall;
    Platform::DeviceOps().CloseHandle(handle);
  }
  // The system counts processor time in clock ticks (10 ms under Wine): a share below one tick
  // over the idle time reads as 0.
  std::printf("DravikdCpu at Fscan 1000 %9.2f %% of a core (goal: under 2 %%): %.3f s in %.1f s\n", cpuShare,
              cpuSeconds, wallSeconds);
  return 0;
}
