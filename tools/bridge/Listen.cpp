// Listen.cpp - dravik bridge listen.
// A small Sparkplug B host application that prints what the edge nodes on a broker send.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "Bridge.h"
#include "BridgeSystem.h"
#include "Sparkplug.h"
#include "SparkplugHost.h"

namespace Tool::Bridge {

namespace {

using TClock = std::chrono::steady_clock;
using TPayload = sparkplug_b::Payload;

// Exit status when the session cannot be created, stop requests cannot be watched or the broker
// refuses the session; a bad identifier gives 2 instead.
constexpr int Failed = 1;

// Diagnostics go to stderr so that stdout carries nothing but message lines and can be piped.
void Log(const std::string& text) { std::fprintf(stderr, "dravik bridge listen: %s\n", text.c_str()); }

// Prints a line per metric of each message, named and typed as the births say; the host
// session behind it asks the nodes for the births it has not seen.
class TListener {
public:
  // The callback captures this, so the listener must stay at one address for as long as the
  // session can deliver messages.
  TListener(const TListenOptions& options, std::unique_ptr<THostSession> session)
      : FOptions(options), FSession(std::move(session)) {
    FSession->OnLog = Log;
    FSession->Host().OnMessage = [this](const TTopic& topic, const TPayload& payload,
                                        const std::vector<TResolvedMetric>& metrics) {
      // Messages delivered after the limit was reached are dropped, so the output never exceeds
      // Count.
      if (FQuit) return;
      // A message without metrics still gets one line, which counts towards the limit.
      if (metrics.empty()) Line(topic, payload, nullptr);
      for (const TResolvedMetric& metric : metrics) {
        Line(topic, payload, &metric);
        // The limit can fall inside a message: with Count 3 and five metrics in the first message,
        // the last two are not printed.
        if (FQuit) return;
      }
    };
  }

  int Run() {
    // The steady clock keeps the run length unaffected by changes to the system time.
    const TClock::time_point end = TClock::now() + std::chrono::duration_cast<TClock::duration>(
                                                       std::chrono::duration<double>(FOptions.Seconds));
    while (!System::StopRequested() && !FQuit && !FSession->Refused()) {
      // Seconds of zero or less means no time limit; the end computed above is then ignored.
      if (FOptions.Seconds > 0 && TClock::now() >= end) break;
      FSession->Step(100);
    }
    FSession->Stop();
    return FSession->Refused() ? Failed : 0;
  }

private:
  void Line(const TTopic& topic, const TPayload& payload, const TResolvedMetric* resolved) {
    const TPayload::Metric* metric = resolved != nullptr ? resolved->Metric : nullptr;
    std::string name;
    if (resolved != nullptr) {
      name = resolved->Name;
      // A metric with no resolved name is shown by its alias, so alias 7 prints as "alias 7 (no
      // birth seen)".
      if (name.empty())
        name = metric->has_alias() ? "alias " + std::to_string(metric->alias()) + " (no birth seen)" : "(no name)";
    }
    const std::uint32_t dataType = resolved != nullptr ? resolved->DataType : 0;
    if (FOptions.Json) {
      using TJson = nlohmann::ordered_json;
      // The ordered type keeps keys in insertion order, and each line has the same keys, with null
      // for what the message lacks.
      TJson line;
      line["type"] = MessageTypeName(topic.Type);
      line["group"] = topic.Group;
      line["node"] = topic.Node;
      line["device"] = topic.Device.empty() ? TJson() : TJson(topic.Device);
      line["seq"] = payload.has_seq() ? TJson(payload.seq()) : TJson();
      line["timestamp"] = payload.has_timestamp() ? TJson(payload.timestamp()) : TJson();
      line["metric"] = metric != nullptr ? TJson(name) : TJson();
      line["alias"] = metric != nullptr && metric->has_alias() ? TJson(metric->alias()) : TJson();
      line["datatype"] = metric != nullptr ? TJson(DataTypeName(dataType)) : TJson();
      line["historical"] = metric != nullptr ? TJson(metric->is_historical()) : TJson();
      // The text must be valid JSON, because parse throws on anything else.
      line["value"] = metric != nullptr ? TJson::parse(MetricValueText(*metric, dataType, true)) : TJson();
      // Indent -1 keeps the object on one line, and replace substitutes invalid UTF-8 where dump
      // would otherwise throw.
      std::printf("%s\n", line.dump(-1, ' ', false, TJson::error_handler_t::replace).c_str());
    } else {
      std::string text = std::string(MessageTypeName(topic.Type)) + " " + topic.Group + "/" + topic.Node;
      if (!topic.Device.empty()) text += "/" + topic.Device;
      if (payload.has_seq()) text += " seq " + std::to_string(payload.seq());
      if (metric != nullptr) {
        text += ": " + Printable(name) + " = " + MetricValueText(*metric, dataType, false) + " (" +
                DataTypeName(dataType) + ")";
        if (metric->is_historical()) text += " historical";
      }
      std::printf("%s\n", text.c_str());
    }
    // Piped stdout is normally block buffered; flushing lets a reader see each line at once.
    std::fflush(stdout);
    ++FLines;
    if (FOptions.Count > 0 && FLines >= FOptions.Count) FQuit = true;
  }

  // Held by reference, so the caller's options must outlive the listener.
  const TListenOptions& FOptions;
  std::unique_ptr<THostSession> FSession;
  bool FQuit = false;
  long FLines = 0;
};

}  // namespace

int RunListen(const TListenOptions& options) {
  // Both identifiers are optional, so empty ones skip the check.
  for (const auto& [option, value] : {std::pair{"--group", &options.Group}, std::pair{"--host-id", &options.HostId}}) {
    if (value->empty()) continue;
    if (Platform::TStatus status = CheckIdentifier(option, *value); !status) {
      Log(status.Error().Message);
      return 2;
    }
  }
  THostOptions host;
  host.Broker = options.Broker;
  host.Group = options.Group;
  host.HostId = options.HostId;
  // An MQTT broker disconnects a client when another connects with its id; the process id keeps
  // simultaneous listeners without a host id apart on one machine.
  const std::string clientId =
      options.HostId.empty() ? "dravik-listen-" + std::to_string(System::ProcessId()) : "dravik-host-" + options.HostId;
  Platform::TResult<std::unique_ptr<THostSession>> session = THostSession::Create(host, clientId);
  if (!session) {
    Log(session.Error().Describe());
    return Failed;
  }
  if (Platform::TStatus status = System::WatchStopRequests(); !status) {
    Log(status.Error().Message);
    return Failed;
  }
  TListener listener(options, std::move(*session));
  return listener.Run();
}

}  // namespace Tool::Bridge
