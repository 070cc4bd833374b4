// Daemon_bench.cpp - dravikd's request round trip against a bare Unix-socket round trip.
// And its CPU use at 10 kHz.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/channel/DeviceIo.h"
#include "platform/channel/DriverWire.h"
#include "platform/channel/SocketMessagesPosix.h"
#include "platform/base/UniqueFd.h"

#ifndef DRAVIKD_PATH
#error "DRAVIKD_PATH must name the dravikd program"
#endif

namespace {

namespace Wire = Platform::Wire;
using namespace std::chrono_literals;

// A private device directory with a dravikd serving it, for as long as the object lives.
class TDaemon {
public:
  explicit TDaemon(std::vector<std::string> arguments) {
    char pattern[] = "/tmp/dravik-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    FDirectory = pattern;
    chmod(FDirectory.c_str(), 0700);
    arguments.insert(arguments.begin(), {DRAVIKD_PATH, "--device-dir", FDirectory});
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    FPid = fork();
    if (FPid == 0) {
      if (const Platform::Posix::TUniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC)); null) dup2(null.Get(), 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!Connectable()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("dravikd did not start");
      std::this_thread::sleep_for(5ms);
    }
  }

  ~TDaemon() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(FDirectory, ignored);
  }

  // Stops it with SIGTERM and gives the CPU time it used over its whole life.
  double StopAndCpuSeconds() {
    kill(FPid, SIGTERM);
    int status = 0;
    rusage usage{};
    wait4(FPid, &status, 0, &usage);
    FPid = -1;
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  }

  const std::string& Directory() const { return FDirectory; }
  pid_t Pid() const { return FPid; }
  std::string Socket() const { return FDirectory + "/DRAVIK.VXD"; }

  // A raw connection, greeted; none when the daemon does not answer.
  Platform::Posix::TUniqueFd Connect() const {
    auto connected = Platform::Posix::ConnectSeqPacket(Socket());
    if (!connected) return {};
    Platform::Posix::TUniqueFd socket = std::move(connected.Value());
    unsigned char hello[32];
    pollfd entry{socket.Get(), POLLIN, 0};
    if (poll(&entry, 1, 1000) != 1 || recv(socket.Get(), hello, sizeof hello, 0) != 32) return {};
    return socket;
  }

private:
  bool Connectable() const { return Connect().IsValid(); }

  std::string FDirectory;
  pid_t FPid = -1;
};

// The library's view: one DeviceIoControl of the POSIX stand-in, through to dravikd and back.
struct TLibraryChannel {
  explicit TLibraryChannel(const TDaemon& daemon) {
    setenv("DRAVIK_DEVICE_DIR", daemon.Directory().c_str(), 1);
    Handle = Platform::SystemDeviceOps().CreateFile("\\\\.\\DRAVIK.VXD", 0x80000000u, 0, 0, 0x04000000u);
    if (Handle == Platform::InvalidHandle) throw std::runtime_error("cannot open the daemon");
    Request(1);
  }
  ~TLibraryChannel() { Platform::SystemDeviceOps().CloseHandle(Handle); }
  std::uint32_t Request(std::uint32_t code) {
    unsigned char in[8] = {};
    unsigned char out[132] = {};
    std::uint32_t returned = 0;
    Platform::SystemDeviceOps().DeviceIoControl(Handle, code, in, 8, out, 132, &returned);
    std::uint32_t address;
    std::memcpy(&address, out + 4, 4);
    return address;
  }
  Platform::THandle Handle;
};

// The floor: a 32-byte request and a 32-byte reply on a Unix socket of the same type, to a
// process that only echoes.
struct TBareEcho {
  TBareEcho() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    Platform::Posix::TUniqueFd ours(pair[0]), theirs(pair[1]);
    Pid = fork();
    if (Pid == 0) {
      ours.Reset();
      unsigned char bytes[32];
      for (;;) {
        const ssize_t got = recv(theirs.Get(), bytes, sizeof bytes, 0);
        if (got <= 0 || send(theirs.Get(), bytes, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) _exit(0);
      }
    }
    Socket = std::move(ours);
  }
  ~TBareEcho() {
    Socket.Reset();  // the echo process ends when its side reads the close
    waitpid(Pid, nullptr, 0);
  }
  void RoundTrip() {
    const Wire::TMessage request = Wire::EncodeRequest(Wire::TRequest{1, 4, 0, 0, 1});
    unsigned char reply[32];
    if (send(Socket.Get(), request.data(), request.size(), MSG_NOSIGNAL) != 32 ||
        recv(Socket.Get(), reply, sizeof reply, 0) != 32)
      throw std::runtime_error("echo failed");
    benchmark::DoNotOptimize(reply);
  }
  Platform::Posix::TUniqueFd Socket;
  pid_t Pid;
};

TDaemon& SharedDaemon() {
  static TDaemon daemon({});
  return daemon;
}

void BM_DaemonControlRequest(benchmark::State& state) {
  TLibraryChannel channel(SharedDaemon());
  for (auto _ : state) benchmark::DoNotOptimize(channel.Request(4));
}
BENCHMARK(BM_DaemonControlRequest);

void BM_BareUnixSocketRoundTrip(benchmark::State& state) {
  TBareEcho echo;
  for (auto _ : state) echo.RoundTrip();
}
BENCHMARK(BM_BareUnixSocketRoundTrip);

// Pins `pid` (0: this thread) to one CPU; false when that CPU is not allowed.
bool Pin(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(pid, sizeof set, &set) == 0;
}

// The first two CPUs that this process may use.
std::pair<int, int> TwoCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  int found[2] = {-1, -1};
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
    if (CPU_ISSET(cpu, &set)) found[n++] = cpu;
  return {found[0], found[1] >= 0 ? found[1] : found[0]};
}

// Both in one run, interleaved in rounds so that both see the same machine load; the
// counter "ratio" is the daemon's round trip over the bare one (goal: at most 2). A round trip
// between processes costs mostly the wake-up of the other side, which depends on where the
// scheduler puts them, so both servers are pinned alike: Arg 0 runs client and server on one
// CPU, Arg 1 the client on one CPU and the server on another.
void BM_DaemonOverBareRatio(benchmark::State& state) {
  TLibraryChannel channel(SharedDaemon());
  TBareEcho echo;
  cpu_set_t saved;
  sched_getaffinity(0, sizeof saved, &saved);
  const auto [clientCpu, otherCpu] = TwoCpus();
  const int serverCpu = state.range(0) == 0 ? clientCpu : otherCpu;
  if (!Pin(0, clientCpu) || !Pin(SharedDaemon().Pid(), serverCpu) || !Pin(echo.Pid, serverCpu)) {
    state.SkipWithError("cannot pin the processes to CPUs");
    return;
  }
  constexpr int Round = 2000;
  double daemonSeconds = 0, bareSeconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < Round; ++i) benchmark::DoNotOptimize(channel.Request(4));
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < Round; ++i) echo.RoundTrip();
    const auto t2 = std::chrono::steady_clock::now();
    daemonSeconds += std::chrono::duration<double>(t1 - t0).count();
    bareSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double rounds = static_cast<double>(state.iterations()) * Round;
  state.counters["daemon_us"] = daemonSeconds / rounds * 1e6;
  state.counters["bare_us"] = bareSeconds / rounds * 1e6;
  state.counters["ratio"] = daemonSeconds / bareSeconds;
  sched_setaffinity(0, sizeof saved, &saved);
  sched_setaffinity(SharedDaemon().Pid(), sizeof saved, &saved);
}
BENCHMARK(BM_DaemonOverBareRatio)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

// dravikd at 10000 scans/s with four cards, running, for DRAVIK_BENCH_CPU_SECONDS (10 by
// default): the counter "cpu_percent" is its CPU time over the wall time, start-up included
// (goal: under 2 % of one core).
void BM_DaemonCpuAt10kHz(benchmark::State& state) {
  const char* configured = std::getenv("DRAVIK_BENCH_CPU_SECONDS");
  const double seconds = configured != nullptr ? std::atof(configured) : 10.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    TDaemon daemon({"--fscan", "10000", "--cards", "4", "--ad", "*.*=sine amplitude=5 frequency=7", "--ad",
                    "*.15=noise amplitude=1"});
    Platform::Posix::TUniqueFd socket = daemon.Connect();
    for (std::uint32_t code : {1u, 3u, 2u}) {  // attach, enable, activate: acquisition runs
      const Wire::TMessage request = Wire::EncodeRequest(Wire::TRequest{code, code, 1, 0, 0});
      unsigned char reply[32];
      send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL);
      recv(socket.Get(), reply, sizeof reply, 0);  // a plain receive drops the memory file sent with it
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    socket.Reset();
    const double cpu = daemon.StopAndCpuSeconds();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    state.counters["cpu_ms"] = cpu * 1000.0;
  }
}
BENCHMARK(BM_DaemonCpuAt10kHz)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
