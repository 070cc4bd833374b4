// Panel_bench.cpp - `dravik serve`.
// Its CPU use at 20 updates a second with 0 and 10 clients, and the time from an output written through its
// API to the block.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <time.h>

#include "BlockAccess.h"
#include "BenchSetup.h"
#include "ChildProcess.h"
#include "CardPanel.h"
#include "DriverLink.h"
#include "Dravik.h"
#include "platform/channel/SocketMessagesPosix.h"
#include "platform/base/UniqueFd.h"

#ifndef DRAVIKD_PATH
#error "DRAVIKD_PATH must name the dravikd program"
#endif
#ifndef DRAVIK_TOOL_PATH
#error "DRAVIK_TOOL_PATH must name the dravik tool"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Bench::CpuNanoseconds;

using Bench::TChild;

// dravikd and `dravik serve` against it, in a private device directory.
class TPanel {
public:
  TPanel() {
    FDirectory = Bench::PrivateDirectory("dravik-bench");
    FDaemon = std::make_unique<TChild>(std::vector<std::string>{DRAVIKD_PATH, "--device-dir", FDirectory,
                                                                "--ad", "0.2=sine amplitude=5 frequency=1"},
                                       FDirectory, FDirectory + "/dravikd.out", Bench::TErrors::Kept);
    const auto deadline = Clock::now() + 10s;
    Bench::WaitForDaemon(FDirectory, deadline);
    FServer = std::make_unique<TChild>(std::vector<std::string>{DRAVIK_TOOL_PATH, "serve", "--listen", "127.0.0.1:0"},
                                       FDirectory, FDirectory + "/serve.out", Bench::TErrors::Kept);
    const std::regex address("open http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([-._~A-Za-z0-9]+)");
    while (FPort == 0) {
      if (Clock::now() > deadline) throw std::runtime_error("dravik serve did not start");
      std::ifstream out(FDirectory + "/serve.out");
      std::stringstream text;
      text << out.rdbuf();
      std::smatch match;
      const std::string printed = text.str();
      if (std::regex_search(printed, match, address)) {
        FPort = std::stoi(match[1]);
        FAccess = match[2];
      }
      std::this_thread::sleep_for(5ms);
    }
    httplib::Client client("127.0.0.1", FPort);
    const auto page = client.Get("/", AccessHeaders());
    std::smatch match;
    const std::regex meta("name=\"dravik-token\" content=\"([0-9a-f]+)\"");
    if (!page || !std::regex_search(page->body, match, meta)) throw std::runtime_error("no session token");
    FToken = match[1];
  }
  ~TPanel() {
    FServer.reset();
    FDaemon.reset();
    std::error_code ignored;
    std::filesystem::remove_all(FDirectory, ignored);
  }

  int Port() const { return FPort; }
  const std::string& Token() const { return FToken; }
  // The access token the server printed in its address, as a header line of a request.
  const std::string& Access() const { return FAccess; }
  httplib::Headers AccessHeaders() const { return {{"Authorization", "Bearer " + FAccess}}; }
  const std::string& Directory() const { return FDirectory; }
  pid_t ServerPid() const { return FServer->Pid(); }

private:
  std::string FDirectory;
  std::unique_ptr<TChild> FDaemon, FServer;
  int FPort = 0;
  std::string FToken, FAccess;
};

TPanel& SharedPanel() {
  static TPanel panel;
  return panel;
}

// Clients of the event stream that read everything, on one thread of their own.
class TEventReaders {
public:
  TEventReaders(int port, const std::string& access, int count) {
    for (int i = 0; i < count; ++i) {
      Platform::Posix::TUniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect");
      const std::string request =
          "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + access + "\r\n\r\n";
      if (send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("cannot send");
      FSockets.push_back(std::move(socket));
    }
    FThread = std::thread([this] { Read(); });
  }
  ~TEventReaders() {
    FStop = true;
    FThread.join();
  }
  // Events received so far, by every client together.
  long Events() const { return FEvents; }

private:
  void Read() {
    std::vector<pollfd> waits;
    for (const auto& socket : FSockets) waits.push_back({socket.Get(), POLLIN, 0});
    std::vector<char> buffer(1 << 16);
    while (!FStop) {
      if (poll(waits.data(), waits.size(), 50) <= 0) continue;
      for (const pollfd& wait : waits) {
        if ((wait.revents & POLLIN) == 0) continue;
        const ssize_t got = recv(wait.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        for (ssize_t i = 0; i + 1 < got; ++i)
          if (buffer[std::size_t(i)] == '\n' && buffer[std::size_t(i) + 1] == '\n') ++FEvents;
      }
    }
  }

  std::vector<Platform::Posix::TUniqueFd> FSockets;
  std::atomic<bool> FStop = false;
  std::atomic<long> FEvents = 0;
  std::thread FThread;
};

// The server's CPU use over a window of two seconds while `clients` read the event stream
// (20 updates a second). Counter "cpu_percent": of one core (goal: under 2 with 10 clients).
void BM_PanelServerCpu(benchmark::State& state) {
  TPanel& panel = SharedPanel();
  const int clients = static_cast<int>(state.range(0));
  TEventReaders readers(panel.Port(), panel.Access(), clients);
  std::this_thread::sleep_for(300ms);  // connected, and past the first events
  constexpr double window = 2.0;
  double percent = 0, eventsPerClient = 0;
  for (auto _ : state) {
    const long events = readers.Events();
    const double before = CpuNanoseconds(panel.ServerPid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    percent = (CpuNanoseconds(panel.ServerPid()) - before) / 1e9 / seconds * 100;
    eventsPerClient = clients > 0 ? double(readers.Events() - events) / clients / seconds : 0;
  }
  state.counters["cpu_percent"] = percent;
  state.counters["events_per_client_per_s"] = eventsPerClient;
}
BENCHMARK(BM_PanelServerCpu)->Arg(0)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

// From a POST of an analog output, as the page sends it, to the counts in the shared block,
// seen by this process through the library (goal: under 50 ms). Alternates 1 V and 2 V.
void BM_PanelOutputToBlock(benchmark::State& state) {
  TPanel& panel = SharedPanel();
  setenv("DRAVIK_DEVICE_DIR", panel.Directory().c_str(), 1);
  setenv("DRAVIK_REGISTRY", (panel.Directory() + "/bench-registry.reg").c_str(), 1);
  Initialize();
  if (RTD == nullptr) {
    state.SkipWithError("no shared block");
    Finalize();
    return;
  }
  httplib::Client client("127.0.0.1", panel.Port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as browsers do
  const httplib::Headers headers{{"X-Dravik-Token", panel.Token()}, {"Authorization", "Bearer " + panel.Access()},
                                 {"Origin", "http://127.0.0.1:" + std::to_string(panel.Port())}};
  static bool high = false;  // across the library's runs of this function, so that each write changes the counts
  double slowest = 0;
  std::uint16_t before = Rtd::DACounts(RTD, 3, 15).Load();
  for (auto _ : state) {
    high = !high;
    const std::string body = std::string(R"({"card": 3, "channel": 15, "volts": )") + (high ? "2" : "1") + "}";
    const auto start = Clock::now();
    const auto answer = client.Post("/api/ao", headers, body, "application/json");
    if (!answer || answer->status != 200) {
      state.SkipWithError("the POST failed");
      break;
    }
    // 1 V and 2 V are different counts at every range code that has counts.
    while (Rtd::DACounts(RTD, 3, 15).Load() == before && Clock::now() - start < 5s) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (Rtd::DACounts(RTD, 3, 15).Load() == before) {
      state.SkipWithError("the output did not reach the block");
      break;
    }
    before = Rtd::DACounts(RTD, 3, 15).Load();
    slowest = std::max(slowest, seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["slowest_ms"] = slowest * 1e3;
  Finalize();
}
BENCHMARK(BM_PanelOutputToBlock)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What the user-interface thread does at every tick when clients are connected: the state of
// the four cards as JSON text, here on the simulated driver in this process.
void BM_PanelStateJson(benchmark::State& state) {
  setenv("DRAVIK_SIMULATE", "1", 1);
  setenv("DRAVIK_DEVICE_DIR", "/nonexistent", 1);  // no daemon: the simulated driver in the process
  {
    Tool::Panel::TCardPanel panel;
    std::size_t bytes = 0;
    for (auto _ : state) {
      const std::string text = panel.State().dump();
      bytes = text.size();
      benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
  }
  unsetenv("DRAVIK_SIMULATE");
}
BENCHMARK(BM_PanelStateJson)->Unit(benchmark::kMicrosecond);

// The CPU time of this thread, in nanoseconds.
double ThreadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// The look at the driver that watch and serve make (DriverLink.h), against dravikd: the CPU
// time of a tick of the panel (its state as JSON) without and with the look, and of the look
// alone, in the same run, alternating. Counters: the look's share of the tick, and its CPU per second at serve's 20
// looks a second and at watch's 5 (a look every 250 ms, and one at each refresh of 5 a second
// on the terminal), in percent of one core.
void BM_DriverLookCost(benchmark::State& state) {
  TPanel& panel = SharedPanel();
  setenv("DRAVIK_DEVICE_DIR", panel.Directory().c_str(), 1);
  setenv("DRAVIK_REGISTRY", (panel.Directory() + "/bench-registry.reg").c_str(), 1);
  unsetenv("DRAVIK_SIMULATE");
  double without = 0, with = 0, look = 0;  // the tick, the tick with the look, the look alone
  long ticks = 0;
  {
    Tool::Panel::TCardPanel cards;
    Tool::TDriverLink link;
    if (!link.Live()) {
      state.SkipWithError("no driver");
      return;
    }
    for (auto _ : state) {
      double start = ThreadCpuNanoseconds();
      std::string text = cards.State().dump();
      benchmark::DoNotOptimize(text.data());
      without += ThreadCpuNanoseconds() - start;
      start = ThreadCpuNanoseconds();
      benchmark::DoNotOptimize(link.Check());
      text = cards.State().dump();
      benchmark::DoNotOptimize(text.data());
      with += ThreadCpuNanoseconds() - start;
      start = ThreadCpuNanoseconds();
      benchmark::DoNotOptimize(link.Check());
      look += ThreadCpuNanoseconds() - start;
      ++ticks;
    }
    if (!link.Live()) state.SkipWithError("the driver was lost");
  }
  const double lookNs = ticks > 0 ? look / static_cast<double>(ticks) : 0;
  state.counters["tick_us"] = ticks > 0 ? without / static_cast<double>(ticks) / 1e3 : 0;
  state.counters["tick_with_look_us"] = ticks > 0 ? with / static_cast<double>(ticks) / 1e3 : 0;
  state.counters["look_us"] = lookNs / 1e3;
  state.counters["look_share_percent"] = without > 0 ? look / without * 100 : 0;
  state.counters["serve_look_cpu_percent"] = lookNs * 20 / 1e9 * 100;
  state.counters["watch_look_cpu_percent"] = lookNs * 5 / 1e9 * 100;
}
BENCHMARK(BM_DriverLookCost)->Unit(benchmark::kMicrosecond);

// One client of the event stream that remembers whether the last state said a driver is live.
class TLiveFollower {
public:
  TLiveFollower(int port, const std::string& access) : FPort(port) {
    FSocket = Platform::Posix::TUniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(FPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(FSocket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect");
    const std::string request =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(FPort) + "\r\nAuthorization: Bearer " + access + "\r\n\r\n";
    if (send(FSocket.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("cannot send");
    FThread = std::thread([this] { Read(); });
  }
  ~TLiveFollower() {
    FStop = true;
    FThread.join();
  }
  // Waits until an event says Live is `live`; false after the timeout.
  bool WaitLive(bool live, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (FLive != live)
      if (Clock::now() > deadline) return false;
      else std::this_thread::sleep_for(200us);
    return true;
  }

private:
  void Read() {
    std::string pending;
    std::vector<char> buffer(1 << 16);
    while (!FStop) {
      pollfd wait{FSocket.Get(), POLLIN, 0};
      if (poll(&wait, 1, 20) <= 0) continue;
      const ssize_t got = recv(FSocket.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got <= 0) continue;
      pending.append(buffer.data(), static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2)) {
        const std::string event = pending.substr(0, end);
        if (event.find("\"Live\":true") != std::string::npos) FLive = true;
        else if (event.find("\"Live\":false") != std::string::npos) FLive = false;
      }
    }
  }

  int FPort;
  Platform::Posix::TUniqueFd FSocket;
  std::atomic<bool> FStop = false;
  std::atomic<bool> FLive = false;
  std::thread FThread;
};

// From dravikd's start to the first event of the page that shows its block live, for a
// `dravik serve` that was running before it (goal: under 1 s); dravikd is stopped again, and
// the page shows it gone, between two iterations. Counter "slowest_ms".
void BM_DriverStartToLiveEvent(benchmark::State& state) {
  char pattern[] = "/tmp/dravik-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string directory = pattern;
  chmod(directory.c_str(), 0700);
  double slowest = 0;
  {
    TChild server({DRAVIK_TOOL_PATH, "serve", "--listen", "127.0.0.1:0"}, directory, directory + "/serve.out",
                  Bench::TErrors::Kept);
    int port = 0;
    std::string access;
    const std::regex address("open http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([-._~A-Za-z0-9]+)");
    for (const auto deadline = Clock::now() + 10s; port == 0 && Clock::now() < deadline;) {
      std::ifstream out(directory + "/serve.out");
      std::stringstream text;
      text << out.rdbuf();
      std::smatch match;
      const std::string printed = text.str();
      if (std::regex_search(printed, match, address)) {
        port = std::stoi(match[1]);
        access = match[2];
      }
      std::this_thread::sleep_for(5ms);
    }
    if (port == 0) {
      state.SkipWithError("dravik serve did not start");
    } else {
      TLiveFollower follower(port, access);
      for (auto _ : state) {
        const auto start = Clock::now();
        auto daemon = std::make_unique<TChild>(std::vector<std::string>{DRAVIKD_PATH, "--device-dir", directory},
                                               directory, directory + "/dravikd.out", Bench::TErrors::Kept);
        if (!follower.WaitLive(true, 10s)) {
          state.SkipWithError("no live event");
          break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        slowest = std::max(slowest, seconds);
        state.SetIterationTime(seconds);
        daemon.reset();  // SIGTERM
        if (!follower.WaitLive(false, 10s)) {
          state.SkipWithError("the page did not show the driver gone");
          break;
        }
      }
    }
  }
  state.counters["slowest_ms"] = slowest * 1e3;
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}
BENCHMARK(BM_DriverStartToLiveEvent)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
