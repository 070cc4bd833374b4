// RecordBroker.cpp - dravik record --broker.
// A Sparkplug B host application that records the births, deaths and metrics of a group's nodes into an HDF5
// file.
#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "BridgeSystem.h"
#include "CommandLine.h"
#include "MqttClient.h"
#include "Record.h"
#include "RecordClock.h"
#include "RecordFile.h"
#include "Sparkplug.h"
#include "SparkplugHost.h"

namespace Tool {

namespace {

using Tool::Bridge::TMessageType;
using TClock = std::chrono::steady_clock;
constexpr int Failed = 1;

void Say(const std::string& text) { std::fprintf(stderr, "dravik record: %s\n", text.c_str()); }

// Births belong to this set and to CarriesValues: an NBirth message adds an event and then its
// samples, an NDeath only an event, an NData only samples.
bool IsEvent(TMessageType type) {
  return type == TMessageType::NBirth || type == TMessageType::NDeath || type == TMessageType::DBirth ||
         type == TMessageType::DDeath;
}

// Births and data carry the values recorded; deaths and commands none.
bool CarriesValues(TMessageType type) {
  return type == TMessageType::NBirth || type == TMessageType::NData || type == TMessageType::DBirth ||
         type == TMessageType::DData;
}

}  // namespace

// Options are checked first, then the session is created, then the file is opened, so a bad option
// or a failed session returns before the output path is touched. After that the message handler
// writes to the file while the loop drives the broker and the file in turn. They share `fault`:
// the first text put there ends the loop, and with it the recording.
int RecordFromBroker(const TBrokerRecordOptions& options) {
  Tool::Bridge::THostOptions host;
  host.Broker = {options.Url, options.Username, options.PasswordFile, options.TlsCa, options.TlsCert, options.TlsKey};
  Platform::TStatus checked = Tool::Bridge::CheckBrokerOptions(host.Broker);
  // A later check runs only while the earlier ones passed, so the message printed is that of the
  // first option found wrong. An empty Node is not checked, because it stands for every node of
  // the group.
  if (checked) checked = Tool::Bridge::CheckIdentifier("--group", options.Group);
  if (checked && !options.Node.empty()) checked = Tool::Bridge::CheckIdentifier("--node", options.Node);
  if (!checked) {
    std::fprintf(stderr, "dravik record: %s\n", checked.Error().Message.c_str());
    return BadArguments;
  }
  host.Group = options.Group;
  // The process id keeps this name different between recordings that run at the same time on one
  // machine.
  auto session = Tool::Bridge::THostSession::Create(host, "dravik-record-" + std::to_string(Tool::Bridge::System::ProcessId()));
  if (!session) {
    Say(session.Error().Describe());
    return Failed;
  }
  TBrokerLayout layout{options.Url, options.Group, options.Node, WallClock().Text};
  auto opened = OpenBrokerHdf5(options.Hdf5, layout, options.Force);
  if (!opened) {
    std::fprintf(stderr, "dravik record: %s\n", opened.Error().Describe().c_str());
    return Failed;
  }
  // `file` and `broker` are references into `opened` and `session`, which own the objects until
  // this function returns. The handler captures these and the other locals by reference, so it
  // must not be called after that.
  TBrokerFile& file = **opened;
  Tool::Bridge::THostSession& broker = **session;
  std::string fault;                 // why the file took no more
  std::set<std::string> refused;     // metrics said once each
  broker.OnLog = Say;
  broker.Host().OnNotice = Say;
  broker.Host().OnMessage = [&](const Tool::Bridge::TTopic& topic, const sparkplug_b::Payload& payload,
                                const std::vector<Tool::Bridge::TResolvedMetric>& metrics) {
    // Once a write has failed, whole messages are dropped, so nothing is added behind the gap.
    // With a Node given, the other nodes of the group are dropped here too.
    if (!fault.empty() || (!options.Node.empty() && topic.Node != options.Node)) return;
    // 0 marks a message without a timestamp; metrics that carry none of their own then get 0 as
    // well.
    const std::uint64_t sent = payload.has_timestamp() ? payload.timestamp() : 0;
    if (IsEvent(topic.Type)) {
      // An event holds two times, the sender's and ours on receipt. The last field stays -1 when
      // the message has no bdSeq that reads as a number; a bdSeq of 5 makes it 5.
      TBrokerEvent event{sent, Tool::Bridge::NowMilliseconds(),
                         Tool::Bridge::MessageTypeName(topic.Type), topic.Node, topic.Device, -1};
      for (const Tool::Bridge::TResolvedMetric& metric : metrics)
        if (metric.Name == "bdSeq")
          if (auto number = Tool::Bridge::NumberOf(Tool::Bridge::DecodeMetricValue(*metric.Metric, metric.DataType)))
            event.BdSeq = static_cast<std::int64_t>(*number);
      if (Platform::TStatus added = file.Event(event); !added) fault = added.Error().Describe();
    }
    // Tested after the event is written, because a birth goes on to its metrics while a death ends
    // here.
    if (!CarriesValues(topic.Type)) return;
    for (const Tool::Bridge::TResolvedMetric& metric : metrics) {
      if (metric.Name.empty()) continue;  // an alias no birth named: the host asks for the births
      const auto number = Tool::Bridge::NumberOf(Tool::Bridge::DecodeMetricValue(*metric.Metric, metric.DataType));
      if (!number) continue;  // text and null: not a sample
      // A metric the file does not accept is no fault of the recording: it is skipped and the
      // message's other metrics still go in. Only a failed Event, Sample or Tick ends the
      // recording.
      auto row = file.Metric(topic.Node, topic.Device, metric.Name, Tool::Bridge::DataTypeName(metric.DataType));
      if (!row) {
        // insert().second is true only the first time a key is added, so a metric refused in each
        // message is reported once. Metric "temp" of node "A" with no device has the key
        // "A//temp".
        if (refused.insert(topic.Node + "/" + topic.Device + "/" + metric.Name).second) Say(row.Error().Message);
        continue;
      }
      const std::uint64_t timestamp = metric.Metric->has_timestamp() ? metric.Metric->timestamp() : sent;
      if (Platform::TStatus added = file.Sample(timestamp, *row, *number, metric.Metric->is_historical()); !added) {
        fault = added.Error().Describe();
        return;
      }
    }
  };

  if (Platform::TStatus watched = Tool::Bridge::System::WatchStopRequests(); !watched) {
    Say(watched.Error().Describe());
    return Failed;
  }
  // With a Duration of 0 this is already past when the loop starts, which is why the loop looks at
  // `end` only when Duration is above 0.
  const TClock::time_point end =
      TClock::now() + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(options.Duration));
  while (!Tool::Bridge::System::StopRequested() && fault.empty() && !broker.Refused()) {
    if (options.Duration > 0 && TClock::now() >= end) break;
    // The stop request, the fault and the duration are looked at between steps, so a recording can
    // run past its duration by the length of one step.
    broker.Step(100);
    // Tick runs in each round, whether or not a message came. Its error is kept only if the
    // handler set none during the step, so the first cause is the one reported.
    if (Platform::TStatus ticked = file.Tick(); !ticked && fault.empty()) fault = ticked.Error().Describe();
  }
  // The handler writes to the file, so the session is stopped before the file is finished.
  broker.Stop();
  // More than one cause can hold at once. The order decides: a file fault hides a refusal, and a
  // refusal hides a signal. Finish is given this text as the reason for the end.
  const std::string ended = !fault.empty()        ? "the file took no more samples"
                            : broker.Refused()    ? "the broker refused us"
                            : Tool::Bridge::System::StopRequested() ? "stopped by a signal"
                                                  : "done";
  const Platform::TStatus finished = file.Finish(ended);
  // A fault gives exit 1 even when Finish succeeds; `finished` then only chooses how the message
  // describes what the file holds.
  if (!fault.empty()) {
    std::fprintf(stderr, "dravik record: %s; the recording ends: %s holds %lld samples%s\n", fault.c_str(),
                 options.Hdf5.c_str(), file.SamplesHeld(), finished ? ", and opens" : ", to its last flush");
    return Failed;
  }
  if (!finished) {
    std::fprintf(stderr, "dravik record: %s\n", finished.Error().Describe().c_str());
    return Failed;
  }
  // A refusal still leaves a finished file behind, but the exit code tells it from a normal end or
  // a signal, which both give 0.
  return broker.Refused() ? Failed : 0;
}

}  // namespace Tool
