// Fleet_bench.cpp - `dravik serve --broker`.
// Its CPU and memory with many nodes publishing, and the time from a card's block change on a machine to the
// page's event stream.
#include <benchmark/benchmark.h>

#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BlockAccess.h"
#include "BenchSetup.h"
#include "ChildProcess.h"
#include "Dravik.h"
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
using Bench::TChild;
using TPayload = sparkplug_b::Payload;

// Connects to the loopback address and returns the socket, which the caller must close, or -1 when
// the connection is refused. The failed descriptor is closed here, so the caller has nothing to
// clean up after -1.
int ConnectTcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A file that does not exist or is still empty gives an empty string and no error, so StartServe
// can call this in a loop while serve has yet to write its output.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Resident memory of a process, from /proc (VmRSS: the pages it holds now).
double ResidentMegabytes(pid_t pid) {
  // The number in the matching line is in kB: stod skips the blanks before it and stops at the
  // unit, so 20480 kB gives 20.0. A process that has ended has no such line, and the result is 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A private folder with mosquitto on a free port, and `dravik serve --broker` on it.
class TBrokerAndServe {
public:
  TBrokerAndServe() {
    FDirectory = Bench::PrivateDirectory("dravik-fleet-bench");
    FBrokerPort = Bench::FreePort();
    Bench::WriteMosquittoConfig(FDirectory + "/mosquitto.conf", FBrokerPort, "max_queued_messages 100000\n");
    FBroker = std::make_unique<TChild>(std::vector<std::string>{MOSQUITTO_PATH, "-c", FDirectory + "/mosquitto.conf"},
                                       FDirectory, FDirectory + "/mosquitto.out", Bench::TErrors::IntoOutput);
    // The broker opens its port some time after the process starts, so the port is tried every 5
    // ms. After 10 s the constructor throws, and no benchmark measures against a dead broker.
    const auto deadline = Clock::now() + 10s;
    while (!Bench::Accepts(FBrokerPort)) {
      if (Clock::now() > deadline) throw std::runtime_error("mosquitto did not start");
      std::this_thread::sleep_for(5ms);
    }
  }
  ~TBrokerAndServe() {
    // serve goes before the broker it is connected to. The folder goes last because both children
    // write their output into it, and the error code keeps a failed removal from throwing out of
    // the destructor.
    FServe.reset();
    FBroker.reset();
    std::error_code ignored;
    std::filesystem::remove_all(FDirectory, ignored);
  }
  // Port 0 lets the system choose where serve listens, so the port and the token are known only
  // from what serve prints. ServePort, Token and ServePid have meaning only after this call;
  // before it ServePid would dereference a null pointer.
  void StartServe() {
    FServe = std::make_unique<TChild>(
        std::vector<std::string>{DRAVIK_TOOL_PATH, "serve", "--listen", "127.0.0.1:0", "--broker", BrokerUrl(),
                                 "--group", "Bench"},
        FDirectory, FDirectory + "/serve.out", Bench::TErrors::IntoOutput);
    const std::regex address(R"(open http://127\.0\.0\.1:(\d+)/\?token=([-._~A-Za-z0-9]+))");
    const auto deadline = Clock::now() + 10s;
    std::smatch match;
    // The match keeps iterators into this string, so it must live outside the loop and stay
    // unchanged until both groups have been copied out.
    std::string out;
    while (!std::regex_search(out = ReadFile(FDirectory + "/serve.out"), match, address)) {
      if (Clock::now() > deadline) throw std::runtime_error("serve printed no address: " + out);
      std::this_thread::sleep_for(5ms);
    }
    FServePort = std::stoi(match[1]);
    FToken = match[2];
    // Connected to the broker once it says so.
    while (ReadFile(FDirectory + "/serve.out").find("subscribed to") == std::string::npos) {
      // The deadline is the one set above: printing the address and reaching the broker share the
      // same 10 s.
      if (Clock::now() > deadline) throw std::runtime_error("serve did not reach the broker");
      std::this_thread::sleep_for(5ms);
    }
  }
  std::string BrokerUrl() const { return "mqtt://127.0.0.1:" + std::to_string(FBrokerPort); }
  int BrokerPort() const { return FBrokerPort; }
  int ServePort() const { return FServePort; }
  const std::string& Token() const { return FToken; }
  pid_t ServePid() const { return FServe->Pid(); }
  const std::string& Directory() const { return FDirectory; }

private:
  std::string FDirectory;
  int FBrokerPort = 0, FServePort = 0;
  std::string FToken;
  std::unique_ptr<TChild> FBroker, FServe;
};

// One client of serve's event stream, as the page is: it reads every event, and hands each to
// `OnEvent` (on its own thread).
class TEventClient {
public:
  // The request is written by hand on a plain socket. The reading thread starts last, when the
  // descriptor and the callback it uses are set and the request is on its way.
  TEventClient(int port, const std::string& token, std::function<void(const std::string&)> onEvent)
      : FOnEvent(std::move(onEvent)) {
    FFd = ConnectTcp(port);
    if (FFd < 0) throw std::runtime_error("cannot reach serve");
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + token + "\r\nAccept: text/event-stream\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the other side into an error return, where SIGPIPE
    // would end the whole benchmark. A partly sent request counts as a failure too.
    if (send(FFd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("cannot ask for the events");
    FThread = std::thread([this] { Read(); });
  }
  ~TEventClient() {
    // The shutdown wakes a recv that is still blocked, so Read returns and the join can finish.
    // Closing comes after the join, or the descriptor's number could be reused while the thread
    // still reads from it.
    shutdown(FFd, SHUT_RDWR);
    FThread.join();
    close(FFd);
  }
  long Events() const { return FEvents; }
  long Bytes() const { return FBytes; }

private:
  void Read() {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(FFd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      // Counts all that crosses the socket, with the HTTP headers and the framing around the
      // events, not just the JSON text.
      FBytes += n;
      pending.append(buffer, static_cast<std::size_t>(n));
      // One recv may bring several events or only part of one. Complete events are taken out in
      // order; an unfinished one stays in `pending` until later bytes complete it.
      for (;;) {
        const std::size_t start = pending.find("data: ");
        if (start == std::string::npos) break;
        const std::size_t end = pending.find("\n\n", start);
        if (end == std::string::npos) break;
        ++FEvents;
        // The 6 is the length of "data: ". For "data: {}" and its blank line, start is 0 and end
        // is 8, so the 2 characters from position 6 are handed on and 10 are erased. The response
        // headers go with the first event.
        if (FOnEvent) FOnEvent(pending.substr(start + 6, end - start - 6));
        pending.erase(0, end + 2);
      }
    }
  }
  int FFd = -1;
  std::function<void(const std::string&)> FOnEvent;
  std::atomic<long> FEvents{0}, FBytes{0};
  std::thread FThread;
};

// Plays `nodes` edge nodes of 4 cards each, as the bridge's births name them, on one MQTT
// connection: births, then a DDATA per card every 100 ms with its 16 analog inputs moving and
// a digital input now and then; a rebirth asked for by NCMD is answered.
class TFleetPublisher {
public:
  TFleetPublisher(int port, int nodes) : FNodes(nodes), FSeq(static_cast<std::size_t>(nodes), 0) {
    mosquitto_lib_init();
    // A null id makes the library choose one, which it allows only with a clean session (the
    // `true`). `this` comes back as the callbacks' second argument.
    FHandle = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(FHandle, [](mosquitto* handle, void*, int) {
      // Subscribing inside the connect callback renews the subscription after a reconnect, since a
      // clean session keeps none.
      mosquitto_subscribe(handle, nullptr, "spBv1.0/Bench/NCMD/+", 0);
    });
    // Runs on the library's network thread, so it only queues the node's number and leaves the
    // births to Run. The topic "spBv1.0/Bench/NCMD/node12" queues 12. The payload is not read: any
    // NCMD for a node counts as a request for its rebirth.
    mosquitto_message_callback_set(FHandle, [](mosquitto*, void* self, const mosquitto_message* message) {
      auto* publisher = static_cast<TFleetPublisher*>(self);
      const std::string topic = message->topic;
      const std::size_t at = topic.rfind("/node");
      if (at == std::string::npos) return;
      std::lock_guard lock(publisher->FMutex);
      publisher->FRebirths.push_back(std::stoi(topic.substr(at + 5)));
    });
    if (mosquitto_connect(FHandle, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(FHandle) != 0)
      throw std::runtime_error("the publisher cannot connect");
    // Time for the network thread to finish the connection and subscribe before the first births
    // go out, as a rebirth may be asked for in answer to them.
    std::this_thread::sleep_for(200ms);
    // The first births run on the constructing thread before Run starts, so FSeq needs no lock.
    for (int node = 0; node < FNodes; ++node) Births(node);
    FThread = std::thread([this] { Run(); });
  }
  ~TFleetPublisher() {
    FStop = true;
    // Run uses the handle, so it must end first, which takes up to about one 100 ms period. The
    // disconnect then lets the network thread finish, loop_stop waits for it, and only then may
    // the handle be destroyed.
    FThread.join();
    mosquitto_disconnect(FHandle);
    mosquitto_loop_stop(FHandle, false);
    mosquitto_destroy(FHandle);
  }
  long Messages() const { return FMessages; }

private:
  static std::string Two(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

  void Publish(const std::string& topic, const TPayload& payload) {
    const std::string bytes = payload.SerializeAsString();
    // QoS 0 and not retained: a subscriber that comes later gets no births from the broker and has
    // to ask for them with an NCMD.
    mosquitto_publish(FHandle, nullptr, topic.c_str(), static_cast<int>(bytes.size()), bytes.data(), 0, false);
    ++FMessages;
  }
  std::uint64_t NextSeq(int node) {
    const std::uint64_t seq = FSeq[static_cast<std::size_t>(node)];
    // The sequence number runs from 0 to 255 and then starts again at 0, with one counter per node
    // shared by the node's own messages and its cards'.
    FSeq[static_cast<std::size_t>(node)] = (seq + 1) % 256;
    return seq;
  }
  static std::string Node(int node) { return "node" + std::to_string(node); }

  void Births(int node) {
    const std::uint64_t now = Now();
    TPayload birth;
    birth.set_timestamp(now);
    // A birth starts the node's sequence again: NBIRTH takes 0, the four DBIRTHs take 1 to 4, and
    // the next DDATA takes 5.
    FSeq[static_cast<std::size_t>(node)] = 0;
    birth.set_seq(NextSeq(node));
    // Adds a metric and returns it, still owned by the payload, for the caller to set the value.
    // The value field must fit the type number: 10 goes with a double, 11 with a boolean, 12 with
    // a string. Alias 0 means that the metric gets none.
    auto add = [&](TPayload& payload, const std::string& name, std::uint64_t alias, std::uint32_t type) {
      TPayload::Metric* metric = payload.add_metrics();
      metric->set_name(name);
      if (alias != 0) metric->set_alias(alias);
      metric->set_timestamp(now);
      metric->set_datatype(type);
      return metric;
    };
    add(birth, "bdSeq", 0, 4)->set_long_value(0);
    add(birth, "Node Control/Rebirth", 1, 11)->set_boolean_value(false);
    add(birth, "Properties/Fscan", 2, 6)->set_int_value(1000);
    add(birth, "Properties/State", 3, 3)->set_int_value(2);
    add(birth, "Properties/RunFlag", 4, 6)->set_int_value(1);
    add(birth, "Properties/NCards", 5, 6)->set_int_value(4);
    add(birth, "Properties/Route", 6, 12)->set_string_value("the bench's publisher");
    add(birth, "Properties/Version", 7, 12)->set_string_value("0.0.0");
    Publish("spBv1.0/Bench/NBIRTH/" + Node(node), birth);
    for (int card = 0; card < 4; ++card) {
      TPayload payload;
      payload.set_timestamp(now);
      payload.set_seq(NextSeq(node));
      // Card 0 counts from 1000 and card 3 from 4000, clear of each other and of the node's own
      // aliases 1 to 7. Each card has 60 metrics, so card 0 ends at 1059.
      std::uint64_t alias = 1000u * static_cast<std::uint64_t>(card + 1);
      // The order of these lines fixes the aliases: for card 0, AI/00 to AI/15 are 1000 to 1015
      // and DI/0 is 1016. Run computes the same numbers without names, so a metric inserted before
      // them would send its values to the wrong ones.
      for (int channel = 0; channel < 16; ++channel) add(payload, "AI/" + Two(channel), alias++, 10)->set_double_value(0);
      for (int input = 0; input < 8; ++input) add(payload, "DI/" + std::to_string(input), alias++, 11)->set_boolean_value(false);
      add(payload, "Counters/Pulses", alias++, 7)->set_int_value(0);
      add(payload, "Counters/Scans", alias++, 7)->set_int_value(0);
      add(payload, "Counters/Time", alias++, 10)->set_double_value(0);
      for (int channel = 0; channel < 16; ++channel) add(payload, "AO/" + Two(channel), alias++, 10)->set_double_value(0);
      for (int channel = 0; channel < 16; ++channel) add(payload, "DO/" + Two(channel), alias++, 11)->set_boolean_value(false);
      add(payload, "Active", alias++, 11)->set_boolean_value(true);
      Publish("spBv1.0/Bench/DBIRTH/" + Node(node) + "/card" + std::to_string(card), payload);
    }
  }

  // Wall-clock milliseconds since 1970 for the payloads' timestamps; the pacing in Run uses the
  // steady clock, which a clock adjustment does not move.
  static std::uint64_t Now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }

  void Run() {
    auto next = Clock::now();
    long tick = 0;
    while (!FStop) {
      std::vector<int> rebirths;
      {
        std::lock_guard lock(FMutex);
        // The swap empties the queue under the lock, and the births are published after it is
        // released, so the network thread never waits for publishing.
        rebirths.swap(FRebirths);
      }
      // The number comes from a topic, so one outside the fleet is dropped; it would index past
      // the end of FSeq.
      for (const int node : rebirths)
        if (node >= 0 && node < FNodes) Births(node);
      const std::uint64_t now = Now();
      // One round sends a message per card: 100 nodes make 400 messages, or 4,000 a second.
      for (int node = 0; node < FNodes; ++node) {
        for (int card = 0; card < 4; ++card) {
          TPayload data;
          data.set_timestamp(now);
          data.set_seq(NextSeq(node));
          const std::uint64_t base = 1000u * static_cast<std::uint64_t>(card + 1);
          for (int channel = 0; channel < 16; ++channel) {
            TPayload::Metric* metric = data.add_metrics();
            // The metric carries its alias and neither name nor type, so a reader can place it
            // only after the card's birth.
            metric->set_alias(base + static_cast<std::uint64_t>(channel));
            metric->set_timestamp(now);
            // A sine between -5 and 5 that repeats about every 63 ticks (6.3 s), shifted by
            // channel and node so that the inputs do not move in step.
            metric->set_double_value(5.0 * std::sin(0.1 * static_cast<double>(tick) + channel + node));
          }
          // Once a second DI/0 is sent as well, and its value flips each time: true at tick 0,
          // false at 10, true at 20.
          if (tick % 10 == 0) {
            TPayload::Metric* metric = data.add_metrics();
            metric->set_alias(base + 16);
            metric->set_timestamp(now);
            metric->set_boolean_value(tick % 20 == 0);
          }
          Publish("spBv1.0/Bench/DDATA/" + Node(node) + "/card" + std::to_string(card), data);
        }
      }
      ++tick;
      // The next time is counted from the planned one, not from now, so the time spent publishing
      // does not stretch the period. After a round longer than 100 ms the following ones run
      // without a pause until they have caught up.
      next += 100ms;
      std::this_thread::sleep_until(next);
    }
  }

  mosquitto* FHandle = nullptr;
  int FNodes;
  std::vector<std::uint64_t> FSeq;  // of each node, on the publisher's threads one at a time
  // Guards FRebirths, which the network thread fills and Run empties.
  std::mutex FMutex;
  std::vector<int> FRebirths;
  std::atomic<bool> FStop{false};
  std::atomic<long> FMessages{0};
  std::thread FThread;
};

// serve's CPU (of one core) and resident memory while `nodes` nodes of 4 cards each publish at
// 10 Hz, with `pages` (0 or 1) following the events (goal: under 5 % of a core, memory by nodes and
// metrics, not by time). Counters: cpu_percent; rss_mb at the end; rss_growth_mb from the first
// to the last of the measured seconds; events and event_kb a second to the page.
void BM_ServeFleet(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  // Declared before the publisher and the page, so it is destroyed after them, and both close
  // their connections while the broker and serve still exist.
  TBrokerAndServe setup;
  setup.StartServe();
  TFleetPublisher publisher(setup.BrokerPort(), nodes);
  std::unique_ptr<TEventClient> page;
  // With no callback the client only counts events and bytes, so parsing in the benchmark does not
  // compete with serve for the processor.
  if (state.range(1) > 0) page = std::make_unique<TEventClient>(setup.ServePort(), setup.Token(), nullptr);
  // Births read, the page following, the histories full (64 samples at 10 Hz).
  std::this_thread::sleep_for(8s);
  double percent = 0, rss = 0, growth = 0, events = 0, kilobytes = 0, messages = 0;
  for (auto _ : state) {
    const double rssBefore = ResidentMegabytes(setup.ServePid());
    const double before = Bench::CpuNanoseconds(setup.ServePid());
    // The client's and the publisher's counts run from their start, so the differences leave out
    // what passed during the 8 s of settling.
    const long eventsBefore = page ? page->Events() : 0, bytesBefore = page ? page->Bytes() : 0;
    const long messagesBefore = publisher.Messages();
    const auto start = Clock::now();
    std::this_thread::sleep_for(10s);
    // The time that really passed, as a sleep may run over its 10 s.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // 0.4 s of processor time in 10 s gives 4 percent. Work on several threads adds up and may
    // exceed 100.
    percent = (Bench::CpuNanoseconds(setup.ServePid()) - before) / 1e9 / seconds * 100.0;
    rss = ResidentMegabytes(setup.ServePid());
    // Negative when serve gave memory back during the measurement.
    growth = rss - rssBefore;
    if (page) {
      events = static_cast<double>(page->Events() - eventsBefore) / seconds;
      kilobytes = static_cast<double>(page->Bytes() - bytesBefore) / seconds / 1024.0;
    }
    messages = static_cast<double>(publisher.Messages() - messagesBefore) / seconds;
  }
  state.counters["cpu_percent"] = percent;
  state.counters["rss_mb"] = rss;
  state.counters["rss_growth_mb"] = growth;
  state.counters["events_per_second"] = events;
  state.counters["event_kb_per_second"] = kilobytes;
  state.counters["messages_per_second"] = messages;
}
BENCHMARK(BM_ServeFleet)
    ->ArgNames({"nodes", "pages"})
    ->Args({25, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({200, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// From an analog output count stored in one machine's block to the page's event that carries
// it: dravikd, `dravik bridge --rate 100`, mosquitto, `dravik serve --broker` and one client of
// its event stream (goal: under 50 ms). The bench reaches the daemon's block through the library.
void BM_BlockChangeToPage(benchmark::State& state) {
  TBrokerAndServe setup;
  const std::string& directory = setup.Directory();
  TChild daemon(std::vector<std::string>{DRAVIKD_PATH, "--device-dir", directory, "--cards", "4", "--tick-rate",
                                         "1000", "--ad", "*.*=noise amplitude=5"},
                directory, directory + "/dravikd.out", Bench::TErrors::IntoOutput);
  Bench::WaitForDaemon(directory, Clock::now() + 10s);
  // serve has subscribed by the time this returns, so it is already listening when the bridge
  // starts and publishes its births.
  setup.StartServe();
  TChild bridge(std::vector<std::string>{DRAVIK_TOOL_PATH, "bridge", "--broker", setup.BrokerUrl(), "--group", "Bench",
                                         "--node", "bench", "--rate", "100"},
                directory, directory + "/bridge.out", Bench::TErrors::IntoOutput);
  // The page's thread uses these three until its destructor joins it, so they must be declared
  // before the page.
  std::mutex mutex;
  std::condition_variable changed;
  // NaN equals nothing, so the wait below cannot succeed before an event has brought a value.
  double seen = std::nan("");
  TEventClient page(setup.ServePort(), setup.Token(), [&](const std::string& text) {
    // Text that does not parse gives a discarded value instead of an exception, which on this
    // thread would end the program; the next line then passes it over.
    const nlohmann::json event = nlohmann::json::parse(text, nullptr, false);
    if (!event.is_object() || !event.contains("Nodes")) return;
    for (const auto& node : event["Nodes"])
      for (const auto& card : node["Cards"])
        // A change gives each changed metric's value alone.
        if (card["Device"] == "card0" && card["Values"].contains("AO/00") && card["Values"]["AO/00"].is_number()) {
          std::lock_guard lock(mutex);
          seen = card["Values"]["AO/00"].get<double>();
          changed.notify_all();
        }
  });
  TRTDBlock* block = Bench::AttachBlock(directory);
  if (block == nullptr) {
    state.SkipWithError("no block");
    return;
  }
  std::this_thread::sleep_for(1s);  // the bridge born, serve following it
  std::uint16_t counts = 1000;
  double longest = 0;
  // A fixed seed gives the same series of delays in every run.
  std::srand(7);
  for (auto _ : state) {
    // The changes fall at random moments of the bridge's scan period and serve's event period.
    std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 20000));
    // Switching between two values makes each store a real change and keeps the value seen in the
    // last round from satisfying this one. The first round stores 2000.
    counts = static_cast<std::uint16_t>(counts == 1000 ? 2000 : 1000);
    const auto start = Clock::now();
    Rtd::DACounts(block, 0, 0).Store(counts);
    // The library converts the stored counts to volts, and the comparison with the event's value
    // is exact, so the number must arrive as the same double.
    const double expected = DAVoltage(0, 0);
    std::unique_lock lock(mutex);
    // The event may arrive before the lock is taken. The condition is tested before waiting, so
    // that early notification is not lost.
    if (!changed.wait_for(lock, 2s, [&] { return seen == expected; })) {
      state.SkipWithError("no event with the new value within 2 s");
      break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    longest = std::max(longest, seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["max_ms"] = longest * 1000.0;
  Finalize();
}
// Manual time reports just the span from the store to the event, without the random sleep before
// it.
BENCHMARK(BM_BlockChangeToPage)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
