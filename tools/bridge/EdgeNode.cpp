// EdgeNode.cpp - dravik bridge: the cards that the driver serves as one Sparkplug B edge node with a device per card, through one TKM2208 each.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BlockAccess.h"
#include "Bridge.h"
#include "BridgeSystem.h"
#include "Dravik.h"
#include "DravikVersion.h"
#include "Driver.h"
#include "DriverLink.h"
#include "KM2208.h"
#include "Sparkplug.h"

namespace Tool::Bridge {

namespace {

using TClock = std::chrono::steady_clock;
using TPayload = sparkplug_b::Payload;

constexpr int Failed = 1;
constexpr int CardCount = 4;
constexpr int KeepAliveSeconds = 30;
// A command payload larger than this is refused unread; ours are a few hundred bytes.
constexpr std::size_t CommandPayloadLimit = 64 * 1024;
// How often the driver link looks whether the driver is still there (it asks for one that is
// gone at most this often too).
constexpr auto LivenessPeriod = Tool::TDriverLink::RetryPeriod;
constexpr auto FirstRetryDelay = std::chrono::milliseconds(250);
constexpr auto LongestRetryDelay = std::chrono::seconds(10);
// The NDEATH of a clean stop is waited for this long before the DISCONNECT goes anyway.
constexpr auto StopGrace = std::chrono::seconds(2);
// A broker that accepted the connection but has not answered CONNACK by then is given up.
constexpr auto ConnectTimeout = std::chrono::seconds(10);

void Log(const std::string& text) { std::fprintf(stderr, "dravik bridge: %s\n", text.c_str()); }

enum class TKind { Double, Boolean, UInt16, UInt32, Int32, String };

std::uint32_t DataTypeOf(TKind kind) {
  switch (kind) {
    case TKind::Double: return Double;
    case TKind::Boolean: return Boolean;
    case TKind::UInt16: return UInt16;
    case TKind::UInt32: return UInt32;
    case TKind::Int32: return Int32;
    case TKind::String: return String;
  }
  return 0;
}

// One metric's value: numbers (booleans as 0 and 1, integers exactly) or text.
struct TValue {
  double Number = 0.0;
  std::string Text;
  bool operator==(const TValue&) const = default;
};

// What a DCMD may do to a metric.
enum class TWrite { None, AnalogOut, DigitalOut, Active, ResetCounters, Rebirth };

struct TMetric {
  std::string Name;
  std::uint64_t Alias = 0;
  TKind Kind = TKind::Double;
  TWrite Write = TWrite::None;
  int Channel = 0;
  bool AnalogIn = false;  // held back by the deadband
  bool InData = true;     // false: only in the birth (a command's metric)
  TValue Value;           // read in the last scan
  TValue Sent;            // last sent in a birth or data
};

void SetValue(TPayload::Metric& out, const TMetric& metric) {
  out.set_datatype(DataTypeOf(metric.Kind));
  switch (metric.Kind) {
    case TKind::Double: out.set_double_value(metric.Value.Number); break;
    case TKind::Boolean: out.set_boolean_value(metric.Value.Number != 0.0); break;
    case TKind::UInt16:
    case TKind::UInt32: out.set_int_value(static_cast<std::uint32_t>(metric.Value.Number)); break;
    // Int32 travels as its two's complement in the unsigned field.
    case TKind::Int32:
      out.set_int_value(static_cast<std::uint32_t>(static_cast<std::int32_t>(metric.Value.Number)));
      break;
    case TKind::String: out.set_string_value(metric.Value.Text); break;
  }
}

std::string TwoDigits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

std::string CardDevice(int card) { return "card" + std::to_string(card); }

// Everything that a metric table answers: look-ups by name and alias.
TMetric* FindMetric(std::vector<TMetric>& metrics, const TPayload::Metric& wanted) {
  for (TMetric& metric : metrics) {
    if (wanted.has_name() ? metric.Name == wanted.name() : (wanted.has_alias() && metric.Alias == wanted.alias()))
      return &metric;
  }
  return nullptr;
}

std::string MetricLabel(const TPayload::Metric& metric) {
  if (metric.has_name()) return "\"" + Printable(metric.name(), 80) + "\"";
  if (metric.has_alias()) return "alias " + std::to_string(metric.alias());
  return "a metric with neither name nor alias";
}

// The node's card: its component, its metrics and whether its DBIRTH is out.
struct TCard {
  explicit TCard(int card) : Card(card) { NewComponent(); }
  // A component as at the start: inactive, its counters counting from the driver's start.
  void NewComponent() {
    Component = std::make_unique<KM2208::TKM2208>(nullptr);
    Component->SelectCard(Card);
  }
  int Card;
  std::unique_ptr<KM2208::TKM2208> Component;
  std::vector<TMetric> Metrics;
  bool Born = false;
  std::set<std::string> RefusalsLogged;  // metrics whose refused writes were logged once
};

std::vector<TMetric> CardMetrics(int card) {
  std::vector<TMetric> metrics;
  // Aliases are unique within the node: the node's own count from 1, each card's from 1000 × (card + 1).
  std::uint64_t alias = 1000u * static_cast<std::uint64_t>(card + 1);
  auto add = [&](std::string name, TKind kind, TWrite write = TWrite::None, int channel = 0) -> TMetric& {
    TMetric metric;
    metric.Name = std::move(name);
    metric.Alias = alias++;
    metric.Kind = kind;
    metric.Write = write;
    metric.Channel = channel;
    metrics.push_back(std::move(metric));
    return metrics.back();
  };
  for (int channel = 0; channel < 16; ++channel) add("AI/" + TwoDigits(channel), TKind::Double).AnalogIn = true;
  for (int input = 0; input < 8; ++input) add("DI/" + std::to_string(input), TKind::Boolean);
  add("Counters/Pulses", TKind::UInt32);
  add("Counters/Scans", TKind::UInt32);
  add("Counters/Time", TKind::Double);
  for (int channel = 0; channel < 16; ++channel)
    add("AO/" + TwoDigits(channel), TKind::Double, TWrite::AnalogOut, channel);
  for (int channel = 0; channel < 16; ++channel)
    add("DO/" + TwoDigits(channel), TKind::Boolean, TWrite::DigitalOut, channel);
  add("Active", TKind::Boolean, TWrite::Active);
  add("Properties/Port", TKind::UInt16);
  add("Properties/Ranges", TKind::String);
  add("Counters/Reset", TKind::Boolean, TWrite::ResetCounters).InData = false;
  return metrics;
}

// The card as its component reads it; outputs as the card holds them.
void ReadCard(TCard& card) {
  const KM2208::TKM2208& component = *card.Component;
  TRTDBlock* block = RTD;
  std::size_t at = 0;
  auto next = [&]() -> TValue& { return card.Metrics[at++].Value; };
  for (int channel = 0; channel < 16; ++channel) next().Number = component.GetAnalogIn(channel);
  for (int input = 0; input < 8; ++input) next().Number = component.GetDigitalIn(input) ? 1.0 : 0.0;
  next().Number = static_cast<double>(static_cast<std::uint32_t>(component.GetCountPulses()));
  next().Number = block != nullptr ? static_cast<double>(Rtd::ScanCount(block, card.Card).Load()) : 0.0;
  next().Number = component.GetCountTime();
  for (int channel = 0; channel < 16; ++channel) next().Number = DAVoltage(card.Card, channel);
  const std::uint32_t outputs = block != nullptr ? Rtd::DigOutBits(block, card.Card).Load() : 0u;
  for (int channel = 0; channel < 16; ++channel) next().Number = ((outputs >> channel) & 1u) != 0 ? 1.0 : 0.0;
  next().Number = component.GetActive() ? 1.0 : 0.0;
  next().Number = component.GetBasePort();
  std::string ranges;
  for (int channel = 0; channel < 16; ++channel)
    ranges += (channel > 0 ? "," : "") + std::to_string(DACRanges[card.Card][channel]);
  next().Text = ranges;
  next().Number = 0.0;  // Counters/Reset reads as false
}

class TEdgeNode {
public:
  TEdgeNode(const TBridgeOptions& options, std::unique_ptr<TMqttClient> client)
      : FOptions(options), FClient(std::move(client)) {
    for (int card = 0; card < CardCount; ++card) {
      FCards[static_cast<std::size_t>(card)] = std::make_unique<TCard>(card);
      FCards[static_cast<std::size_t>(card)]->Metrics = CardMetrics(card);
    }
    std::uint64_t alias = 1;
    auto add = [&](std::string name, TKind kind, TWrite write = TWrite::None) {
      TMetric metric;
      metric.Name = std::move(name);
      metric.Alias = alias++;
      metric.Kind = kind;
      metric.Write = write;
      FNodeMetrics.push_back(std::move(metric));
    };
    add("Node Control/Rebirth", TKind::Boolean, TWrite::Rebirth);
    FNodeMetrics.back().InData = false;
    add("Properties/Fscan", TKind::UInt16);
    add("Properties/State", TKind::Int32);
    add("Properties/RunFlag", TKind::UInt16);
    add("Properties/NCards", TKind::UInt16);
    add("Properties/Route", TKind::String);
    add("Properties/Version", TKind::String);
    FClient->OnConnected = [this] { Connected(); };
    FClient->OnRefused = [this](int code, const std::string& reason) { Refused(code, reason); };
    FClient->OnDisconnected = [this](const std::string& reason) { Disconnected(reason); };
    FClient->OnPublished = [this](int messageId) {
      if (messageId == FDeathMessageId) FDeathDelivered = true;
    };
    FClient->OnMessage = [this](const std::string& topic, const std::string& payload) { Command(topic, payload); };
  }

  int Run();

private:
  std::string Topic(TMessageType type, const std::string& device = "") const {
    return TopicText(type, FOptions.Group, FOptions.Node, device);
  }
  std::uint64_t NextSeq() {
    const std::uint64_t seq = FSeq;
    FSeq = (FSeq + 1) % 256;
    return seq;
  }
  std::string DeathPayload() const;
  void StartConnection(TClock::time_point now);
  void Connected();
  void Refused(int code, const std::string& reason);
  void Disconnected(const std::string& reason);
  void Publish(TMessageType type, const std::string& device, const TPayload& payload, int qos = 0);
  void PublishBirths();
  void PublishDeviceBirth(TCard& card);
  void Scan(TClock::time_point now);
  void PublishChanges(std::vector<TMetric>& metrics, TMessageType type, const std::string& device,
                      std::uint64_t timestamp);
  void CheckDriver(TClock::time_point now);
  void ReadNode();
  void Command(const std::string& topic, const std::string& payload);
  void DeviceCommand(TCard& card, const TPayload& payload);
  void NodeCommand(const TPayload& payload);
  void Stop();

  const TBridgeOptions& FOptions;
  std::unique_ptr<TMqttClient> FClient;
  Tool::TDriverLink FLink;  // made after the load, which the bridge's start has done
  std::array<std::unique_ptr<TCard>, CardCount> FCards;
  std::vector<TMetric> FNodeMetrics;
  std::uint64_t FSeq = 0;
  std::uint64_t FBdSeq = 0;  // of the session begun last
  bool FSessionAccepted = false;
  bool FConnecting = false;
  bool FNodeBorn = false;
  bool FDriverAlive = true;
  bool FOutageLogged = false;
  int FExitCode = 0;
  bool FQuit = false;
  int FDeathMessageId = -1;
  bool FDeathDelivered = false;
  std::chrono::milliseconds FRetryDelay = FirstRetryDelay;
  TClock::time_point FNextAttempt{};
  TClock::time_point FNextLiveness{};
  TClock::time_point FNextScan{};
  TClock::time_point FConnectDeadline{};
  std::string FRoute;
};

std::string TEdgeNode::DeathPayload() const {
  TPayload payload;
  payload.set_timestamp(NowMilliseconds());
  TPayload::Metric* bdSeq = payload.add_metrics();
  bdSeq->set_name("bdSeq");
  bdSeq->set_timestamp(payload.timestamp());
  bdSeq->set_datatype(Int64);
  bdSeq->set_long_value(FBdSeq);
  return payload.SerializeAsString();
}

void TEdgeNode::StartConnection(TClock::time_point now) {
  // Each session has a bdSeq of its own, which its will and its NBIRTH carry.
  if (FSessionAccepted) FBdSeq = (FBdSeq + 1) % 256;
  FSessionAccepted = false;
  Platform::TStatus status = FClient->SetWill(Topic(TMessageType::NDeath), DeathPayload(), 1);
  if (status) status = FClient->Connect(KeepAliveSeconds);
  if (status) {
    FConnecting = true;
    FConnectDeadline = now + ConnectTimeout;
    return;
  }
  if (!FOutageLogged) {
    Log("no broker at " + FOptions.Broker.Url + " (" + status.Error().Message + "); trying again with a growing delay");
    FOutageLogged = true;
  }
  FNextAttempt = now + FRetryDelay;
  FRetryDelay = std::min<std::chrono::milliseconds>(FRetryDelay * 2, LongestRetryDelay);
}

void TEdgeNode::Connected() {
  FConnecting = false;
  FSessionAccepted = true;
  FRetryDelay = FirstRetryDelay;
  Log("connected to " + FOptions.Broker.Url + " as node " + FOptions.Group + "/" + FOptions.Node + " (bdSeq " +
      std::to_string(FBdSeq) + ")");
  FOutageLogged = false;
  // Commands are subscribed before the births, so that none sent in answer to them is missed.
  for (const std::string& pattern : {Topic(TMessageType::NCmd), Topic(TMessageType::DCmd, "+")}) {
    if (Platform::TStatus status = FClient->Subscribe(pattern, 1); !status) Log(status.Error().Message);
  }
  PublishBirths();
}

void TEdgeNode::Refused(int code, const std::string& reason) {
  FConnecting = false;
  // A bad login or a refused client stays refused: say so and end. Anything else may pass.
  if (code == 4 || code == 5) {
    Log("the broker at " + FOptions.Broker.Url + " refused the connection: " + reason);
    FExitCode = Failed;
    FQuit = true;
    return;
  }
  if (!FOutageLogged) {
    Log("the broker at " + FOptions.Broker.Url + " refused the connection: " + reason + "; trying again");
    FOutageLogged = true;
  }
}

void TEdgeNode::Disconnected(const std::string& reason) {
  const bool wasUp = FNodeBorn;
  FConnecting = false;
  FNodeBorn = false;
  for (auto& card : FCards) card->Born = false;
  if (System::StopRequested() || FQuit) return;
  if (!FOutageLogged) {
    Log((wasUp ? "lost the broker at " : "no broker at ") + FOptions.Broker.Url + " (" + reason +
        "); trying again with a growing delay");
    FOutageLogged = true;
  }
  FNextAttempt = TClock::now() + FRetryDelay;
  FRetryDelay = std::min<std::chrono::milliseconds>(FRetryDelay * 2, LongestRetryDelay);
}

void TEdgeNode::Publish(TMessageType type, const std::string& device, const TPayload& payload, int qos) {
  if (Platform::TStatus status = FClient->Publish(Topic(type, device), payload.SerializeAsString(), qos); !status)
    Log(status.Error().Message);
}

void TEdgeNode::PublishBirths() {
  ReadNode();
  TPayload payload;
  payload.set_timestamp(NowMilliseconds());
  FSeq = 0;
  payload.set_seq(NextSeq());
  TPayload::Metric* bdSeq = payload.add_metrics();
  bdSeq->set_name("bdSeq");
  bdSeq->set_timestamp(payload.timestamp());
  bdSeq->set_datatype(Int64);
  bdSeq->set_long_value(FBdSeq);
  for (TMetric& metric : FNodeMetrics) {
    TPayload::Metric* out = payload.add_metrics();
    out->set_name(metric.Name);
    out->set_alias(metric.Alias);
    out->set_timestamp(payload.timestamp());
    SetValue(*out, metric);
    metric.Sent = metric.Value;
  }
  Publish(TMessageType::NBirth, "", payload);
  FNodeBorn = true;
  for (auto& card : FCards) {
    card->Born = false;
    if (FDriverAlive && card->Card < std::min<int>(CardCount, static_cast<int>(FNodeMetrics[4].Value.Number)))
      PublishDeviceBirth(*card);
  }
}

void TEdgeNode::PublishDeviceBirth(TCard& card) {
  ReadCard(card);
  TPayload payload;
  payload.set_timestamp(NowMilliseconds());
  payload.set_seq(NextSeq());
  for (TMetric& metric : card.Metrics) {
    TPayload::Metric* out = payload.add_metrics();
    out->set_name(metric.Name);
    out->set_alias(metric.Alias);
    out->set_timestamp(payload.timestamp());
    SetValue(*out, metric);
    metric.Sent = metric.Value;
  }
  Publish(TMessageType::DBirth, CardDevice(card.Card), payload);
  card.Born = true;
}

void TEdgeNode::ReadNode() {
  TRTDBlock* block = RTD;
  FNodeMetrics[0].Value.Number = 0.0;
  FNodeMetrics[1].Value.Number = block != nullptr ? Rtd::Fscan(block).Load() : 0;
  FNodeMetrics[2].Value.Number = block != nullptr ? Rtd::State(block).Load() : 0;
  FNodeMetrics[3].Value.Number = block != nullptr ? Rtd::RunFlag(block).Load() : 0;
  FNodeMetrics[4].Value.Number = block != nullptr ? Rtd::NCards(block).Load() : 0;
  FNodeMetrics[5].Value.Text = FDriverAlive ? FRoute : "none: the driver does not answer";
  FNodeMetrics[6].Value.Text = DRAVIK_VERSION_STRING;
}

void TEdgeNode::CheckDriver(TClock::time_point now) {
  if (now < FNextLiveness) return;
  FNextLiveness = now + LivenessPeriod;
  if (!FLink.Check()) return;
  const bool alive = FLink.Live();
  if (alive == FDriverAlive) return;
  Log(alive ? "the driver answers again" : "the driver does not answer; its cards are dead until it does");
  // A driver that is back is a new one: its counters began anew, and nothing of it is active
  // for us. The components start over, as at the bridge's start, instead of keeping baselines
  // and an Active of the driver that went away.
  if (alive)
    for (auto& card : FCards) card->NewComponent();
  FDriverAlive = alive;
}

// Data by exception: each metric that changed since it was last sent (an analog input only
// when it moved beyond the deadband), in one NDATA and one DDATA per card; a DBIRTH for a card
// that is served again, a DDEATH for one that is no longer.
void TEdgeNode::Scan(TClock::time_point now) {
  CheckDriver(now);
  ReadNode();
  const int served = FDriverAlive ? std::min<int>(CardCount, static_cast<int>(FNodeMetrics[4].Value.Number)) : 0;
  if (!FClient->Connected() || !FNodeBorn) return;
  const std::uint64_t timestamp = NowMilliseconds();
  PublishChanges(FNodeMetrics, TMessageType::NData, "", timestamp);
  for (auto& card : FCards) {
    const bool isServed = card->Card < served;
    if (!isServed) {
      if (card->Born) {
        TPayload death;
        death.set_timestamp(timestamp);
        death.set_seq(NextSeq());
        Publish(TMessageType::DDeath, CardDevice(card->Card), death);
        card->Born = false;
      }
      continue;
    }
    if (!card->Born) {
      PublishDeviceBirth(*card);
      continue;
    }
    ReadCard(*card);
    PublishChanges(card->Metrics, TMessageType::DData, CardDevice(card->Card), timestamp);
  }
}

// One NDATA or DDATA of the metrics that changed since they were last sent (an analog input
// only beyond the deadband), nothing when none did.
void TEdgeNode::PublishChanges(std::vector<TMetric>& metrics, TMessageType type, const std::string& device,
                               std::uint64_t timestamp) {
  TPayload data;
  for (TMetric& metric : metrics) {
    if (!metric.InData) continue;
    const bool changed = metric.AnalogIn ? std::fabs(metric.Value.Number - metric.Sent.Number) > FOptions.Deadband
                                         : !(metric.Value == metric.Sent);
    if (!changed) continue;
    TPayload::Metric* out = data.add_metrics();
    out->set_alias(metric.Alias);
    out->set_timestamp(timestamp);
    SetValue(*out, metric);
    metric.Sent = metric.Value;
  }
  if (data.metrics_size() == 0) return;
  data.set_timestamp(timestamp);
  data.set_seq(NextSeq());
  Publish(type, device, data);
}

void TEdgeNode::Command(const std::string& topic, const std::string& payloadBytes) {
  Platform::TResult<TTopic> parsed = ParseTopic(topic);
  if (!parsed) {
    Log("refused a message: " + parsed.Error().Message);
    return;
  }
  if (parsed->Group != FOptions.Group || parsed->Node != FOptions.Node ||
      (parsed->Type != TMessageType::NCmd && parsed->Type != TMessageType::DCmd)) {
    Log("refused a message on " + Printable(topic) + ": not a command to this node");
    return;
  }
  if (payloadBytes.size() > CommandPayloadLimit) {
    Log("refused the command on " + topic + ": " + std::to_string(payloadBytes.size()) +
        " bytes, more than a command may have (64 KiB)");
    return;
  }
  TPayload payload;
  if (!payload.ParseFromString(payloadBytes)) {
    Log("refused the command on " + topic + ": the payload (" + std::to_string(payloadBytes.size()) +
        " bytes) is not a Sparkplug B payload");
    return;
  }
  if (parsed->Type == TMessageType::NCmd) {
    NodeCommand(payload);
    return;
  }
  for (auto& card : FCards) {
    if (CardDevice(card->Card) != parsed->Device) continue;
    if (!card->Born) {
      Log("refused the command on " + topic + ": card " + std::to_string(card->Card) + " is not served now");
      return;
    }
    DeviceCommand(*card, payload);
    // The data that follows the command reports what the card holds now.
    FNextScan = TClock::now();
    return;
  }
  Log("refused the command on " + topic + ": no device \"" + parsed->Device + "\" on this node (card0 to card3)");
}

void TEdgeNode::NodeCommand(const TPayload& payload) {
  for (const TPayload::Metric& wanted : payload.metrics()) {
    TMetric* metric = FindMetric(FNodeMetrics, wanted);
    if (metric == nullptr) {
      Log("refused NCMD on " + MetricLabel(wanted) + ": no such metric of the node");
      continue;
    }
    if (metric->Write != TWrite::Rebirth) {
      Log("refused NCMD on \"" + metric->Name + "\": it cannot be written");
      continue;
    }
    if (wanted.value_case() != TPayload::Metric::kBooleanValue) {
      Log("refused NCMD on \"" + metric->Name + "\": it takes a Boolean value");
      continue;
    }
    if (wanted.boolean_value()) {
      Log("rebirth asked for by NCMD");
      PublishBirths();
    }
  }
}

void TEdgeNode::DeviceCommand(TCard& card, const TPayload& payload) {
  const std::string device = CardDevice(card.Card);
  for (const TPayload::Metric& wanted : payload.metrics()) {
    TMetric* metric = FindMetric(card.Metrics, wanted);
    if (metric == nullptr) {
      Log("refused DCMD on " + device + " " + MetricLabel(wanted) + ": no such metric");
      continue;
    }
    if (metric->Write == TWrite::None) {
      Log("refused DCMD on " + device + " \"" + metric->Name + "\": it cannot be written");
      continue;
    }
    if (!FOptions.AllowWrites) {
      // Once per metric, so that a host that keeps asking fills no log.
      if (card.RefusalsLogged.insert(metric->Name).second)
        Log("refused DCMD on " + device + " \"" + metric->Name +
            "\": writes are off (start the bridge with --allow-writes); further refusals of it are not logged");
      continue;
    }
    if (metric->Write == TWrite::AnalogOut) {
      double volts = 0.0;
      if (wanted.value_case() == TPayload::Metric::kDoubleValue) {
        volts = wanted.double_value();
      } else if (wanted.value_case() == TPayload::Metric::kFloatValue) {
        volts = wanted.float_value();
      } else {
        Log("refused DCMD on " + device + " \"" + metric->Name + "\": it takes a Double value");
        continue;
      }
      if (!std::isfinite(volts)) {
        Log("refused DCMD on " + device + " \"" + metric->Name + "\": the value is not a finite number");
        continue;
      }
      // The channel set limits the volts to -10 to +10 and converts them by the range code.
      card.Component->GetAnalogOut()->SetOutput(metric->Channel, volts);
      continue;
    }
    if (wanted.value_case() != TPayload::Metric::kBooleanValue) {
      Log("refused DCMD on " + device + " \"" + metric->Name + "\": it takes a Boolean value");
      continue;
    }
    const bool value = wanted.boolean_value();
    switch (metric->Write) {
      case TWrite::DigitalOut: card.Component->GetDigitalOut()->SetOutput(metric->Channel, value); break;
      case TWrite::Active: card.Component->SetActive(value); break;
      case TWrite::ResetCounters:
        if (value) card.Component->ResetCount();
        break;
      default: break;
    }
  }
}

// SIGTERM and the others: the NDEATH of this session (the will goes only when the connection
// breaks), waited for, then DISCONNECT.
void TEdgeNode::Stop() {
  if (!FClient->Connected()) return;
  FDeathDelivered = false;
  if (Platform::TStatus status = FClient->Publish(Topic(TMessageType::NDeath), DeathPayload(), 1, &FDeathMessageId);
      !status) {
    Log(status.Error().Message);
    FDeathDelivered = true;
  }
  const TClock::time_point deadline = TClock::now() + StopGrace;
  while (!FDeathDelivered && FClient->Connected() && TClock::now() < deadline) (void)FClient->Loop(50);
  FClient->Disconnect();
  const TClock::time_point end = TClock::now() + std::chrono::seconds(1);
  while (TClock::now() < end && FClient->Loop(50)) {
  }
}

int TEdgeNode::Run() {
  FRoute = Tool::DriverRouteText();
  ReadNode();
  const TClock::duration period = std::chrono::duration_cast<TClock::duration>(
      std::chrono::duration<double>(1.0 / FOptions.Rate));
  FNextScan = TClock::now();
  FNextLiveness = TClock::now() + LivenessPeriod;
  FNextAttempt = TClock::now();
  while (!System::StopRequested() && !FQuit) {
    TClock::time_point now = TClock::now();
    if (FConnecting && now >= FConnectDeadline) {
      FClient->Abandon();
      Disconnected("no answer to the connection within 10 s");
    }
    if (!FConnecting && !FClient->Connected() && now >= FNextAttempt) StartConnection(now);
    now = TClock::now();
    TClock::time_point wake = FNextScan;
    if (!FConnecting && !FClient->Connected() && FNextAttempt < wake) wake = FNextAttempt;
    // Rounded up: a wait cut to 0 ms would spin for the rest of the millisecond.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    // At most the link's period, so that the driver is looked at that often at any rate.
    const int timeout = wait <= 0 ? 0 : static_cast<int>(std::min<long long>(wait, LivenessPeriod.count()));
    if (FConnecting || FClient->Connected()) {
      (void)FClient->Loop(timeout);
    } else {
      System::Pause(timeout);
    }
    now = TClock::now();
    CheckDriver(now);
    if (now >= FNextScan) {
      Scan(now);
      FNextScan += period;
      if (FNextScan < now) FNextScan = now + period;
    }
  }
  if (System::StopRequested()) {
    Stop();
    Log("stopped by " + System::StopRequestText());
  }
  return FExitCode;
}

}  // namespace

int RunBridge(const TBridgeOptions& options) {
  const std::string clientId = "dravik-" + options.Group + "-" + options.Node;
  Platform::TResult<std::unique_ptr<TMqttClient>> client = TMqttClient::Create(clientId, options.Broker);
  if (!client) {
    Log(client.Error().Describe());
    return Failed;
  }
  Tool::TUnits units;
  if (RTD == nullptr) return Failed;  // the library and TUnits have said why
  if (Platform::TStatus status = System::WatchStopRequests(); !status) {
    Log(status.Error().Message);
    return Failed;
  }
  TEdgeNode node(options, std::move(*client));
  return node.Run();
}

}  // namespace Tool::Bridge
