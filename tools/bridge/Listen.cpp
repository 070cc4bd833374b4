// Listen.cpp - dravik bridge listen: a small Sparkplug B host application that prints what the edge nodes on a broker send.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "Bridge.h"
#include "Sparkplug.h"

namespace Bridge {

namespace {

using TClock = std::chrono::steady_clock;
using TPayload = sparkplug_b::Payload;

constexpr int Failed = 1;
// What one listener remembers of the births it saw, at most: so many nodes and devices, so
// many metrics each (the aliases' names and types).
constexpr std::size_t BirthLimit = 4096;
constexpr std::size_t MetricLimit = 4096;

volatile std::sig_atomic_t StopSignal = 0;
extern "C" void OnListenStop(int signal) { StopSignal = signal; }

void Log(const std::string& text) { std::fprintf(stderr, "dravik bridge listen: %s\n", text.c_str()); }

struct TKnownMetric {
  std::string Name;
  std::uint32_t DataType = 0;
};

class TListener {
public:
  TListener(const TListenOptions& options, std::unique_ptr<TMqttClient> client)
      : FOptions(options), FClient(std::move(client)) {
    FClient->OnConnected = [this] {
      const std::string pattern = std::string(Namespace) + "/" + (FOptions.Group.empty() ? "#" : FOptions.Group + "/#");
      if (Platform::TStatus status = FClient->Subscribe(pattern, 1); !status) Log(status.Error().Message);
      Log("connected to " + FOptions.Broker.Url + ", subscribed to " + pattern);
      FRetryDelay = std::chrono::milliseconds(250);
      FOutageLogged = false;
    };
    FClient->OnRefused = [this](int code, const std::string& reason) {
      const bool final = code == 4 || code == 5;
      if (final || !FOutageLogged)
        Log("the broker at " + FOptions.Broker.Url + " refused the connection: " + reason + (final ? "" : "; trying again"));
      FOutageLogged = true;
      if (final) FExitCode = Failed, FQuit = true;
    };
    FClient->OnDisconnected = [this](const std::string& reason) {
      if (!FClient->TlsFailure().empty()) {
        Log("no TLS connection to " + FOptions.Broker.Url + ": " + FClient->TlsFailure());
        FExitCode = Failed;
        FQuit = true;
        return;
      }
      // Once per outage: the tries that follow say nothing until one succeeds.
      if (StopSignal == 0 && !FQuit && !FOutageLogged) {
        Log("no connection to " + FOptions.Broker.Url + " (" + reason + "); trying again with a growing delay");
        FOutageLogged = true;
      }
      FNextAttempt = TClock::now() + FRetryDelay;
      FRetryDelay = std::min<std::chrono::milliseconds>(FRetryDelay * 2, std::chrono::seconds(10));
    };
    FClient->OnMessage = [this](const std::string& topic, const std::string& payload) { Message(topic, payload); };
  }

  int Run() {
    const TClock::time_point end = TClock::now() + std::chrono::duration_cast<TClock::duration>(
                                                       std::chrono::duration<double>(FOptions.Seconds));
    while (StopSignal == 0 && !FQuit) {
      if (FOptions.Seconds > 0 && TClock::now() >= end) break;
      if (!FClient->Connected() && !FSocketOpen && TClock::now() >= FNextAttempt) {
        if (Platform::TStatus status = FClient->Connect(30); !status) {
          if (!FOutageLogged) Log(status.Error().Message + "; trying again with a growing delay");
          FOutageLogged = true;
          FNextAttempt = TClock::now() + FRetryDelay;
          FRetryDelay = std::min<std::chrono::milliseconds>(FRetryDelay * 2, std::chrono::seconds(10));
        } else {
          FSocketOpen = true;
        }
      }
      if (FSocketOpen) {
        if (!FClient->Loop(100)) FSocketOpen = false;
      } else {
        ::usleep(50000);
      }
    }
    if (FClient->Connected()) {
      FClient->Disconnect();
      (void)FClient->Loop(100);
    }
    return FExitCode;
  }

private:
  std::map<std::uint64_t, TKnownMetric>* Births(const std::string& key, bool create) {
    auto found = FBirths.find(key);
    if (found != FBirths.end()) return &found->second;
    if (!create || FBirths.size() >= BirthLimit) return nullptr;
    return &FBirths[key];
  }

  void Line(const TTopic& topic, const TPayload& payload, const TPayload::Metric* metric, const std::string& name,
            std::uint32_t dataType) {
    if (FOptions.Json) {
      nlohmann::ordered_json line;
      line["type"] = MessageTypeName(topic.Type);
      line["group"] = topic.Group;
      line["node"] = topic.Node;
      line["device"] = topic.Device.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(topic.Device);
      line["seq"] = payload.has_seq() ? nlohmann::ordered_json(payload.seq()) : nlohmann::ordered_json();
      line["timestamp"] = payload.has_timestamp() ? nlohmann::ordered_json(payload.timestamp()) : nlohmann::ordered_json();
      line["metric"] = metric != nullptr ? nlohmann::ordered_json(name) : nlohmann::ordered_json();
      line["alias"] = metric != nullptr && metric->has_alias() ? nlohmann::ordered_json(metric->alias())
                                                                : nlohmann::ordered_json();
      line["datatype"] = metric != nullptr ? nlohmann::ordered_json(DataTypeName(dataType)) : nlohmann::ordered_json();
      line["value"] = metric != nullptr ? nlohmann::ordered_json::parse(MetricValueText(*metric, true))
                                        : nlohmann::ordered_json();
      std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    } else {
      std::string text = std::string(MessageTypeName(topic.Type)) + " " + topic.Group + "/" + topic.Node;
      if (!topic.Device.empty()) text += "/" + topic.Device;
      if (payload.has_seq()) text += " seq " + std::to_string(payload.seq());
      if (metric != nullptr)
        text += ": " + Printable(name) + " = " + MetricValueText(*metric, false) + " (" + DataTypeName(dataType) + ")";
      std::printf("%s\n", text.c_str());
    }
    std::fflush(stdout);
    ++FLines;
    if (FOptions.Count > 0 && FLines >= FOptions.Count) FQuit = true;
  }

  void Message(const std::string& topicText, const std::string& bytes) {
    if (FQuit) return;
    Platform::TResult<TTopic> topic = ParseTopic(topicText);
    if (!topic) {
      Log(topic.Error().Message);
      return;
    }
    if (topic->Type == TMessageType::State) return;  // a host application's own state
    TPayload payload;
    if (!payload.ParseFromString(bytes)) {
      Log(Printable(topicText) + ": not a Sparkplug B payload (" + std::to_string(bytes.size()) + " bytes)");
      return;
    }
    const std::string nodeKey = topic->Group + "/" + topic->Node;
    const std::string key = topic->Device.empty() ? nodeKey : nodeKey + "/" + topic->Device;
    const bool birth = topic->Type == TMessageType::NBirth || topic->Type == TMessageType::DBirth;
    if (birth) {
      // A node's birth starts its session afresh: the births of its devices before it are void.
      if (topic->Type == TMessageType::NBirth) {
        for (auto entry = FBirths.begin(); entry != FBirths.end();)
          entry = entry->first.rfind(nodeKey + "/", 0) == 0 ? FBirths.erase(entry) : std::next(entry);
      }
      if (auto* known = Births(key, true)) known->clear();
    }
    std::map<std::uint64_t, TKnownMetric>* known = Births(key, false);
    if (payload.metrics_size() == 0) Line(*topic, payload, nullptr, "", 0);
    for (const TPayload::Metric& metric : payload.metrics()) {
      std::string name = metric.has_name() ? metric.name() : "";
      std::uint32_t dataType = metric.has_datatype() ? metric.datatype() : 0;
      if (metric.has_alias() && known != nullptr) {
        auto entry = known->find(metric.alias());
        if (birth && metric.has_name() && entry == known->end() && known->size() < MetricLimit)
          (*known)[metric.alias()] = TKnownMetric{name, dataType};
        else if (entry != known->end()) {
          if (name.empty()) name = entry->second.Name;
          if (dataType == 0) dataType = entry->second.DataType;
        }
      }
      if (name.empty())
        name = metric.has_alias() ? "alias " + std::to_string(metric.alias()) + " (no birth seen)" : "(no name)";
      Line(*topic, payload, &metric, name, dataType);
      if (FQuit) return;
    }
    if (topic->Type == TMessageType::NDeath) {
      for (auto entry = FBirths.begin(); entry != FBirths.end();)
        entry = entry->first == nodeKey || entry->first.rfind(nodeKey + "/", 0) == 0 ? FBirths.erase(entry)
                                                                                    : std::next(entry);
    } else if (topic->Type == TMessageType::DDeath) {
      FBirths.erase(key);
    }
  }

  const TListenOptions& FOptions;
  std::unique_ptr<TMqttClient> FClient;
  std::map<std::string, std::map<std::uint64_t, TKnownMetric>> FBirths;
  std::chrono::milliseconds FRetryDelay{250};
  TClock::time_point FNextAttempt{};
  bool FSocketOpen = false;
  bool FOutageLogged = false;  // the current outage was said
  bool FQuit = false;
  int FExitCode = 0;
  long FLines = 0;
};

}  // namespace

int RunListen(const TListenOptions& options) {
  if (!options.Group.empty()) {
    if (Platform::TStatus status = CheckIdentifier("--group", options.Group); !status) {
      Log(status.Error().Message);
      return 2;
    }
  }
  const std::string clientId = "dravik-listen-" + std::to_string(::getpid());
  Platform::TResult<std::unique_ptr<TMqttClient>> client = TMqttClient::Create(clientId, options.Broker);
  if (!client) {
    Log(client.Error().Describe());
    return Failed;
  }
  struct sigaction action {};
  action.sa_handler = OnListenStop;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  TListener listener(options, std::move(*client));
  return listener.Run();
}

}  // namespace Bridge
