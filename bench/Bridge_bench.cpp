// Bridge_bench.cpp - `dravik bridge`.
// Its CPU use at 4 cards with changing inputs, the time from a change in the block to its DDATA at a
// subscriber, the message rate, the CPU and bytes per message beside a Node.js edge node, and the memory and
// catch-up of store and forward.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BlockAccess.h"
#include "BenchSetup.h"
#include "ChildProcess.h"
#include "Dravik.h"
#include "platform/channel/SocketMessagesPosix.h"
#include "sparkplug_b.pb.h"

#ifndef DRAVIKD_PATH
#error "DRAVIKD_PATH must name the dravikd program"
#endif
#ifndef DRAVIK_TOOL_PATH
#error "DRAVIK_TOOL_PATH must name the dravik tool"
#endif
#ifndef MOSQUITTO_PATH
#error "MOSQUITTO_PATH must name the broker"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Bench::CpuNanoseconds;

using Bench::TChild;
using Bench::Accepts;
using Bench::FreePort;

// A subscriber to spBv1.0/#: counts the data messages and keeps the last value of one alias of card 0.
class TSubscriber {
public:
  TSubscriber(int port, std::uint64_t alias) : FAlias(alias) {
    mosquitto_lib_init();
    FHandle = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(FHandle, [](mosquitto* handle, void*, int) {
      mosquitto_subscribe(handle, nullptr, "spBv1.0/#", 0);
    });
    mosquitto_message_callback_set(FHandle, [](mosquitto*, void* self, const mosquitto_message* message) {
      static_cast<TSubscriber*>(self)->Message(message);
    });
    if (mosquitto_connect(FHandle, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(FHandle) != 0)
      throw std::runtime_error("the subscriber cannot connect");
  }
  ~TSubscriber() {
    mosquitto_disconnect(FHandle);
    mosquitto_loop_stop(FHandle, false);
    mosquitto_destroy(FHandle);
  }
  long DataMessages() const { return FData; }
  bool Born() const { return FBorn; }
  // Waits until the alias reports `value`; false after the timeout.
  bool WaitFor(double value, std::chrono::milliseconds timeout) {
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, timeout, [&] { return FValue == value; });
  }

private:
  void Message(const mosquitto_message* message) {
    const std::string topic = message->topic;
    if (topic.find("/DBIRTH/") != std::string::npos) FBorn = true;
    if (topic.find("/DDATA/") == std::string::npos && topic.find("/NDATA/") == std::string::npos) return;
    ++FData;
    if (topic.size() < 6 || topic.compare(topic.size() - 6, 6, "/card0") != 0) return;
    sparkplug_b::Payload payload;
    if (!payload.ParseFromArray(message->payload, message->payloadlen)) return;
    for (const auto& metric : payload.metrics()) {
      if (metric.alias() != FAlias) continue;
      std::lock_guard lock(FMutex);
      FValue = metric.double_value();
      FChanged.notify_all();
    }
  }

  mosquitto* FHandle = nullptr;
  std::uint64_t FAlias;
  std::atomic<long> FData = 0;
  std::atomic<bool> FBorn = false;
  std::mutex FMutex;
  std::condition_variable FChanged;
  double FValue = 0.0;
};

// dravikd with 4 cards whose 64 inputs are noise, a new value at each of 1000 ticks a second,
// a private mosquitto, and one bridge at `rate`.
class TSetup {
public:
  explicit TSetup(double rate) {
    FDirectory = Bench::PrivateDirectory("dravik-bridge-bench");
    FDaemon = std::make_unique<TChild>(std::vector<std::string>{DRAVIKD_PATH, "--device-dir", FDirectory, "--cards", "4",
                                                                "--tick-rate", "1000", "--ad", "*.*=noise amplitude=5"},
                                       FDirectory, FDirectory + "/dravikd.out", Bench::TErrors::IntoOutput);
    FPort = FreePort();
    Bench::WriteMosquittoConfig(FDirectory + "/mosquitto.conf", FPort);
    FBroker = std::make_unique<TChild>(std::vector<std::string>{MOSQUITTO_PATH, "-c", FDirectory + "/mosquitto.conf"},
                                       FDirectory, FDirectory + "/mosquitto.out", Bench::TErrors::IntoOutput);
    const auto deadline = Clock::now() + 10s;
    while (!Platform::Posix::ConnectSeqPacket(FDirectory + "/DRAVIK.VXD") || !Accepts(FPort)) {
      if (Clock::now() > deadline) throw std::runtime_error("dravikd or mosquitto did not start");
      std::this_thread::sleep_for(5ms);
    }
    FSubscriber = std::make_unique<TSubscriber>(FPort, 1000 + 27);  // card 0's AO/00
    FBridge = std::make_unique<TChild>(
        std::vector<std::string>{DRAVIK_TOOL_PATH, "bridge", "--broker", "mqtt://127.0.0.1:" + std::to_string(FPort),
                                 "--group", "Bench", "--node", "bench", "--rate", std::to_string(rate)},
        FDirectory, FDirectory + "/bridge.out", Bench::TErrors::IntoOutput);
    while (!FSubscriber->Born()) {
      if (Clock::now() > deadline + 5s) throw std::runtime_error("no births from the bridge");
      std::this_thread::sleep_for(5ms);
    }
  }
  ~TSetup() {
    FBridge.reset();
    FSubscriber.reset();
    FBroker.reset();
    FDaemon.reset();
    std::error_code ignored;
    std::filesystem::remove_all(FDirectory, ignored);
  }
  pid_t BridgePid() const { return FBridge->Pid(); }
  TSubscriber& Subscriber() { return *FSubscriber; }
  const std::string& Directory() const { return FDirectory; }

private:
  std::string FDirectory;
  int FPort = 0;
  std::unique_ptr<TChild> FDaemon, FBroker, FBridge;
  std::unique_ptr<TSubscriber> FSubscriber;
};

// The bridge's CPU use over one second, after it is up. Counter "cpu_percent", of one core
// (goals: under 2 at 10 Hz, under 10 at 100 Hz).
void BM_BridgeCpu(benchmark::State& state) {
  TSetup setup(static_cast<double>(state.range(0)));
  std::this_thread::sleep_for(300ms);
  double percent = 0;
  for (auto _ : state) {
    const double before = CpuNanoseconds(setup.BridgePid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(1s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    percent = (CpuNanoseconds(setup.BridgePid()) - before) / 1e9 / seconds * 100.0;
  }
  state.counters["cpu_percent"] = percent;
}
BENCHMARK(BM_BridgeCpu)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

// From an analog output count stored in the block to its DDATA at the subscriber, at 100 Hz
// (goal: under 20 ms). The bench reaches the daemon's block through the library.
void BM_ChangeToDData(benchmark::State& state) {
  TSetup setup(100.0);
  TRTDBlock* block = Bench::AttachBlock(setup.Directory());
  if (block == nullptr) {
    state.SkipWithError("no block");
    return;
  }
  std::uint16_t counts = 1000;
  // The changes fall at random moments of the scan period, as a card's do.
  std::srand(7);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 10000));
    counts = static_cast<std::uint16_t>(counts == 1000 ? 2000 : 1000);
    const auto start = Clock::now();
    Rtd::DACounts(block, 0, 0).Store(counts);
    const double expected = DAVoltage(0, 0);
    if (!setup.Subscriber().WaitFor(expected, 2s)) {
      state.SkipWithError("no DDATA within 2 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  Finalize();
}
BENCHMARK(BM_ChangeToDData)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// The data messages a second that one bridge at 1000 scans a second sends to the broker, 4
// cards changing at every scan. Counter "messages_per_second".
void BM_MessageRate(benchmark::State& state) {
  TSetup setup(1000.0);
  std::this_thread::sleep_for(300ms);
  double rate = 0;
  for (auto _ : state) {
    const long before = setup.Subscriber().DataMessages();
    const auto start = Clock::now();
    std::this_thread::sleep_for(1s);
    rate = static_cast<double>(setup.Subscriber().DataMessages() - before) /
           std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["messages_per_second"] = rate;
}
BENCHMARK(BM_MessageRate)->Iterations(1)->Unit(benchmark::kMillisecond);

// The subscriber's view of a bridge's data: messages, their bytes, and when historical ones came.
class TCounter {
public:
  explicit TCounter(int port) {
    mosquitto_lib_init();
    FHandle = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(FHandle, [](mosquitto* handle, void*, int) {
      mosquitto_subscribe(handle, nullptr, "spBv1.0/#", 0);
    });
    mosquitto_message_callback_set(FHandle, [](mosquitto*, void* self, const mosquitto_message* message) {
      static_cast<TCounter*>(self)->Message(message);
    });
    const auto deadline = Clock::now() + 10s;
    while (mosquitto_connect(FHandle, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
      if (Clock::now() > deadline) throw std::runtime_error("the counter cannot connect");
      std::this_thread::sleep_for(5ms);
    }
    if (mosquitto_loop_start(FHandle) != 0) throw std::runtime_error("the counter has no thread");
  }
  ~TCounter() {
    mosquitto_disconnect(FHandle);
    mosquitto_loop_stop(FHandle, false);
    mosquitto_destroy(FHandle);
  }
  long Births() const { return FBirths; }
  long Data() const { return FData; }
  long DataBytes() const { return FDataBytes; }
  long Historical() const { return FHistorical; }
  // When the last historical metric came, and when the last NBIRTH did.
  Clock::time_point LastHistorical() const {
    std::lock_guard lock(FMutex);
    return FLastHistorical;
  }
  Clock::time_point LastBirth() const {
    std::lock_guard lock(FMutex);
    return FLastBirth;
  }

private:
  void Message(const mosquitto_message* message) {
    const std::string topic = message->topic;
    if (topic.find("/NBIRTH/") != std::string::npos) {
      std::lock_guard lock(FMutex);
      FLastBirth = Clock::now();
    }
    if (topic.find("BIRTH/") != std::string::npos) ++FBirths;
    if (topic.find("/DDATA/") == std::string::npos) return;
    ++FData;
    FDataBytes += message->payloadlen;
    sparkplug_b::Payload payload;
    if (!payload.ParseFromArray(message->payload, message->payloadlen)) return;
    long historical = 0;
    for (const auto& metric : payload.metrics()) historical += metric.is_historical() ? 1 : 0;
    if (historical == 0) return;
    FHistorical += historical;
    std::lock_guard lock(FMutex);
    FLastHistorical = Clock::now();
  }

  mosquitto* FHandle = nullptr;
  std::atomic<long> FBirths = 0, FData = 0, FDataBytes = 0, FHistorical = 0;
  mutable std::mutex FMutex;
  Clock::time_point FLastHistorical{}, FLastBirth{};
};

// A scratch folder with dravikd (4 cards, `ad` for their inputs, 1000 ticks a second) and a
// private mosquitto that can be stopped and started again on its port.
class TBench {
public:
  explicit TBench(const std::string& ad) {
    FDirectory = Bench::PrivateDirectory("dravik-bridge-bench");
    FDaemon = std::make_unique<TChild>(std::vector<std::string>{DRAVIKD_PATH, "--device-dir", FDirectory, "--cards", "4",
                                                                "--tick-rate", "1000", "--ad", ad},
                                       FDirectory, FDirectory + "/dravikd.out", Bench::TErrors::IntoOutput);
    FPort = FreePort();
    Bench::WriteMosquittoConfig(FDirectory + "/mosquitto.conf", FPort, "max_queued_messages 0\n");
    StartBroker();
    Bench::WaitForDaemon(FDirectory, Clock::now() + 10s);
  }
  ~TBench() {
    FChildren.clear();
    FBroker.reset();
    FDaemon.reset();
    std::error_code ignored;
    std::filesystem::remove_all(FDirectory, ignored);
  }
  void StartBroker() {
    FBroker = std::make_unique<TChild>(std::vector<std::string>{MOSQUITTO_PATH, "-c", FDirectory + "/mosquitto.conf"},
                                       FDirectory, FDirectory + "/mosquitto.out", Bench::TErrors::IntoOutput);
    const auto deadline = Clock::now() + 10s;
    while (!Accepts(FPort)) {
      if (Clock::now() > deadline) throw std::runtime_error("mosquitto did not start");
      std::this_thread::sleep_for(2ms);
    }
  }
  void StopBroker() { FBroker.reset(); }
  pid_t Start(std::vector<std::string> arguments, const std::string& name) {
    FChildren.push_back(std::make_unique<TChild>(std::move(arguments), FDirectory, FDirectory + "/" + name + ".out",
                                                 Bench::TErrors::IntoOutput));
    return FChildren.back()->Pid();
  }
  void Stop(pid_t pid) {
    std::erase_if(FChildren, [pid](const std::unique_ptr<TChild>& child) { return child->Pid() == pid; });
  }
  std::vector<std::string> Bridge(double rate, std::vector<std::string> more = {}) const {
    std::vector<std::string> arguments{DRAVIK_TOOL_PATH, "bridge", "--broker", "mqtt://127.0.0.1:" + std::to_string(FPort),
                                       "--group", "Bench", "--node", "bench", "--rate", std::to_string(rate)};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }
  int Port() const { return FPort; }
  const std::string& Directory() const { return FDirectory; }

private:
  std::string FDirectory;
  int FPort = 0;
  std::unique_ptr<TChild> FDaemon, FBroker;
  std::vector<std::unique_ptr<TChild>> FChildren;
};

long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

template <typename TPredicate>
bool WaitUntil(TPredicate predicate, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!predicate()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Store and forward at 10 scans a second on 4 cards whose 64 inputs change at every scan: the
// bridge's memory while the broker is away 10 s, as MiB per hour of outage (counter
// "buffer_mib_per_hour"; its own count of 24 bytes a change in "kept_mib_per_hour"), and from the
// broker's return to the last kept change at a subscriber ("catch_up_ms": the bridge's retry
// delay included; "send_ms": from its NBIRTH on).
void BM_StoreAndForward(benchmark::State& state) {
  TBench bench("*.*=noise amplitude=5");
  TCounter* counter = nullptr;
  std::unique_ptr<TCounter> owned = std::make_unique<TCounter>(bench.Port());
  counter = owned.get();
  const pid_t bridge = bench.Start(bench.Bridge(10, {"--buffer-bytes", "1073741824"}), "bridge");
  if (!WaitUntil([&] { return counter->Births() >= 5; }, 10s)) {
    state.SkipWithError("no births");
    return;
  }
  std::this_thread::sleep_for(500ms);
  for (auto _ : state) {
    owned.reset();
    const auto stopped = Clock::now();
    bench.StopBroker();
    std::this_thread::sleep_for(1s);
    const long before = ResidentKib(bridge);
    const auto outage = 10s;
    std::this_thread::sleep_for(outage);
    const long after = ResidentKib(bridge);
    state.counters["buffer_mib_per_hour"] =
        static_cast<double>(after - before) / 1024.0 * (3600.0 / std::chrono::duration<double>(outage).count());
    const auto back = Clock::now();
    bench.StartBroker();
    owned = std::make_unique<TCounter>(bench.Port());
    counter = owned.get();
    // Done when no historical metric came for a second after some did.
    WaitUntil([&] { return counter->Historical() > 0 && Clock::now() - counter->LastHistorical() > 1s; }, 60s);
    const double kept = static_cast<double>(counter->Historical());
    state.counters["kept_changes"] = kept;
    // Kept from the broker's stop to the new births (the bridge's retry delay included).
    state.counters["kept_mib_per_hour"] =
        kept * 24.0 / (1 << 20) * 3600.0 / std::chrono::duration<double>(counter->LastBirth() - stopped).count();
    state.counters["catch_up_ms"] = std::chrono::duration<double, std::milli>(counter->LastHistorical() - back).count();
    state.counters["send_ms"] =
        std::chrono::duration<double, std::milli>(counter->LastHistorical() - counter->LastBirth()).count();
  }
}
BENCHMARK(BM_StoreAndForward)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU per DDATA at 1000 scans a second on 4 cards whose 16 inputs each change at every scan,
// and the DDATA's mean size; beside it the Node.js edge node of bench/node-edge (the npm
// packages mqtt and sparkplug-payload, four DDATA of 16 doubles per read), when ./dev bench
// installed it (KM_NODE_EDGE names its folder). Counters: cpu_us_per_message, bytes_per_ddata,
// and node_cpu_us_per_message, node_bytes_per_ddata, ratio_cpu, ratio_bytes.
void BM_CpuPerMessage(benchmark::State& state) {
  TBench bench("*.*=noise amplitude=5");
  TCounter counter(bench.Port());
  constexpr auto span = 3s;
  for (auto _ : state) {
    const pid_t bridge = bench.Start(bench.Bridge(1000), "bridge");
    if (!WaitUntil([&] { return counter.Births() >= 5; }, 10s)) {
      state.SkipWithError("no births");
      return;
    }
    std::this_thread::sleep_for(500ms);
    const double cpu = CpuNanoseconds(bridge);
    const long data = counter.Data(), bytes = counter.DataBytes();
    std::this_thread::sleep_for(span);
    const double messages = static_cast<double>(counter.Data() - data);
    state.counters["cpu_us_per_message"] = (CpuNanoseconds(bridge) - cpu) / 1e3 / messages;
    state.counters["bytes_per_ddata"] = static_cast<double>(counter.DataBytes() - bytes) / messages;
    state.counters["messages_per_second"] = messages / std::chrono::duration<double>(span).count();
    bench.Stop(bridge);
  }
  const char* node = std::getenv("KM_NODE_EDGE");
  if (node == nullptr || !std::filesystem::exists(std::string(node) + "/node_modules/sparkplug-payload")) return;
  // The same broker and subscriber, the bridge stopped: the Node.js node alone publishes now.
  // env becomes node (the same process): its CPU time is the node's.
  const pid_t nodePid = bench.Start({"/usr/bin/env", "NODE_PATH=" + std::string(node) + "/node_modules", "node",
                                     std::string(node) + "/edge-node.js", std::to_string(bench.Port()), "1000"},
                                    "node-edge");
  const long births = counter.Births();
  if (!WaitUntil([&] { return counter.Births() >= births + 5; }, 20s)) {
    state.SkipWithError("no births from the Node.js node");
    return;
  }
  std::this_thread::sleep_for(500ms);
  const double cpu = CpuNanoseconds(nodePid);
  const long data = counter.Data(), bytes = counter.DataBytes();
  std::this_thread::sleep_for(span);
  const double messages = static_cast<double>(counter.Data() - data);
  const double nodeCpu = (CpuNanoseconds(nodePid) - cpu) / 1e3 / messages;
  const double nodeBytes = static_cast<double>(counter.DataBytes() - bytes) / messages;
  state.counters["node_cpu_us_per_message"] = nodeCpu;
  state.counters["node_bytes_per_ddata"] = nodeBytes;
  state.counters["ratio_cpu"] = state.counters["cpu_us_per_message"] / nodeCpu;
  state.counters["ratio_bytes"] = state.counters["bytes_per_ddata"] / nodeBytes;
}
BENCHMARK(BM_CpuPerMessage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
