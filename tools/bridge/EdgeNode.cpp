// EdgeNode.cpp - dravik bridge.
// The cards that the driver serves as one Sparkplug B edge node with a device per card, through one TKM2208
// each.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BlockAccess.h"
#include "Bridge.h"
#include "BridgeSystem.h"
#include "Dravik.h"
#include "DravikVersion.h"
#include "Driver.h"
#include "DriverLink.h"
#include "EdgeCommands.h"
#include "KM2208.h"
#include "SessionState.h"
#include "Sparkplug.h"

namespace Tool::Bridge {

namespace {

using TClock = std::chrono::steady_clock;
using TPayload = sparkplug_b::Payload;

constexpr int Failed = 1;
constexpr int CardCount = 4;
constexpr int KeepAliveSeconds = 30;
// How often the driver link looks whether the driver is still there (it asks for one that is
// gone at most this often too).
constexpr auto LivenessPeriod = Tool::TDriverLink::RetryPeriod;
constexpr auto FirstRetryDelay = std::chrono::milliseconds(250);
constexpr auto LongestRetryDelay = std::chrono::seconds(10);
// The NDEATH of a clean stop is waited for this long before the DISCONNECT goes anyway.
constexpr auto StopGrace = std::chrono::seconds(2);
// A broker that accepted the connection but has not answered CONNACK by then is given up.
constexpr auto ConnectTimeout = std::chrono::seconds(10);
// Bytes handed to the client that the network has not taken yet, beyond which no data is
// published: a broker (or a flood of commands) slower than our data holds it back instead of
// growing the queue without bound.
constexpr std::size_t OutgoingLimit = 1u << 20;
// Refusals of one kind on one topic: the first is logged, the rest of this interval counted.
constexpr auto RefusalInterval = std::chrono::seconds(10);
// Topics whose refusals are counted apart; more are counted together (commands may come on any
// device name).
constexpr std::size_t RefusalTopicLimit = 64;
// Historical metrics per NDATA or DDATA when the kept changes are sent.
constexpr int HistoricalPerMessage = 256;

void Log(const std::string& text) {
  std::fprintf(stderr, "dravik bridge: %s\n", text.c_str());
  std::fflush(stderr);
}

std::string Seconds(TClock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
  return text;
}

// One metric's value: numbers (booleans as 0 and 1, integers exactly) or text.
struct TValue {
  double Number = 0.0;
  std::string Text;
  bool operator==(const TValue&) const = default;
};

struct TMetric {
  TMetricSpec Spec;
  TValue Value;  // read in the last scan
  TValue Sent;   // last sent in a birth or data, or kept for sending
};

std::vector<TMetric> MetricsOf(std::vector<TMetricSpec> specs) {
  std::vector<TMetric> metrics;
  for (TMetricSpec& spec : specs) metrics.push_back(TMetric{std::move(spec), {}, {}});
  return metrics;
}

std::vector<TMetricSpec> SpecsOf(const std::vector<TMetric>& metrics) {
  std::vector<TMetricSpec> specs;
  for (const TMetric& metric : metrics) specs.push_back(metric.Spec);
  return specs;
}

// The value in the field of the metric's kind; the data type only where asked (births).
void SetValue(TPayload::Metric& out, TKind kind, const TValue& value, bool withType) {
  if (withType) out.set_datatype(DataTypeOf(kind));
  switch (kind) {
    case TKind::Double: out.set_double_value(value.Number); break;
    case TKind::Boolean: out.set_boolean_value(value.Number != 0.0); break;
    case TKind::UInt16:
    case TKind::UInt32: out.set_int_value(static_cast<std::uint32_t>(value.Number)); break;
    // Int32 travels as its two's complement in the unsigned field.
    case TKind::Int32:
      out.set_int_value(static_cast<std::uint32_t>(static_cast<std::int32_t>(value.Number)));
      break;
    case TKind::String: out.set_string_value(value.Text); break;
  }
}

std::string CardDevice(int card) { return "card" + std::to_string(card); }

// The node's card: its component, its metrics and whether its DBIRTH is out.
struct TCard {
  explicit TCard(int card) : Card(card), Metrics(MetricsOf(CardMetricSpecs(card))) { NewComponent(); }
  // A component as at the start: inactive, its counters counting from the driver's start.
  void NewComponent() {
    Component = std::make_unique<KM2208::TKM2208>(nullptr);
    Component->SelectCard(Card);
  }
  int Card;
  std::unique_ptr<KM2208::TKM2208> Component;
  std::vector<TMetric> Metrics;
  std::vector<TMetricSpec> Specs = SpecsOf(Metrics);
  bool Born = false;
};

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

// Refusals logged by kind and topic: the first of an interval at once, the others counted and
// said in one line when the interval is over.
class TRefusalLog {
public:
  void Refuse(const std::string& kind, const std::string& topic, const std::string& text, TClock::time_point now) {
    std::string key = kind + "\n" + (FEntries.size() < RefusalTopicLimit || FEntries.count(kind + "\n" + topic) != 0
                                         ? topic
                                         : std::string("other topics"));
    auto [entry, fresh] = FEntries.try_emplace(std::move(key));
    if (fresh) {
      entry->second.Since = now;
      entry->second.Kind = kind;
      entry->second.Topic = topic;
      Log(text);
      return;
    }
    ++entry->second.Count;
  }
  // Says the counts of the intervals that ended; forgets them.
  void Flush(TClock::time_point now, bool all = false) {
    for (auto entry = FEntries.begin(); entry != FEntries.end();) {
      if (!all && now - entry->second.Since < RefusalInterval) {
        ++entry;
        continue;
      }
      if (entry->second.Count > 0)
        Log("refused " + std::to_string(entry->second.Count) + " more of the same kind (" + entry->second.Kind +
            ") on " + Printable(entry->second.Topic) + " in " + Seconds(now - entry->second.Since));
      entry = FEntries.erase(entry);
    }
  }

private:
  struct TEntry {
    TClock::time_point Since;
    std::string Kind;
    std::string Topic;
    std::uint64_t Count = 0;
  };
  std::map<std::string, TEntry> FEntries;
};

// A change kept while no host could get it: sent later as a historical metric.
struct TKept {
  std::uint64_t Timestamp = 0;  // ms since the epoch, of the scan that saw it
  double Number = 0.0;
  std::uint16_t Metric = 0;  // index into the table of its device
  std::int8_t Device = -1;   // -1: the node; else the card
  bool Text = false;         // the value is the next of the kept texts
};
// What one kept change costs of --buffer-bytes.
std::size_t KeptBytes(const TKept& kept, const std::string* text) {
  return sizeof(TKept) + (kept.Text && text != nullptr ? sizeof(std::string) + text->size() : 0);
}

class TEdgeNode {
public:
  TEdgeNode(const TBridgeOptions& options, std::unique_ptr<TMqttClient> client, std::string statePath,
            std::uint64_t nextBdSeq)
      : FOptions(options), FClient(std::move(client)), FStatePath(std::move(statePath)), FNextBdSeq(nextBdSeq) {
    for (int card = 0; card < CardCount; ++card) FCards[static_cast<std::size_t>(card)] = std::make_unique<TCard>(card);
    FNodeMetrics = MetricsOf(NodeMetricSpecs());
    FNodeSpecs = SpecsOf(FNodeMetrics);
    FClient->OnConnected = [this] { Connected(); };
    FClient->OnRefused = [this](int code, const std::string& reason) { Refused(code, reason); };
    FClient->OnDisconnected = [this](const std::string& reason) { Disconnected(reason); };
    FClient->OnPublished = [this](int messageId) {
      if (messageId == FDeathMessageId) FDeathDelivered = true;
    };
    FClient->OnMessage = [this](const std::string& topic, const std::string& payload) { Message(topic, payload); };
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
  // Data can go out now: a session whose births are out.
  bool Live() const { return FClient->Connected() && FNodeBorn; }
  int ServedCards() const {
    return FDriverAlive ? std::min<int>(CardCount, static_cast<int>(FNodeMetrics[NodeNCards].Value.Number)) : 0;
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
  void Changes(std::vector<TMetric>& metrics, int device, TMessageType type, std::uint64_t timestamp, bool live);
  void Keep(int device, std::size_t metric, const TMetric& value, std::uint64_t timestamp);
  void DropOldest();
  void SendKept();
  void BeginOutage();
  void CheckDriver(TClock::time_point now);
  void ReadNode();
  void Message(const std::string& topic, const std::string& payload);
  void HostState(const std::string& topic, const std::string& payload);
  void Command(const TTopic& topic, const std::string& topicText, const std::string& payload);
  void Refuse(const std::string& kind, const std::string& topic, const std::string& text) {
    FRefusals.Refuse(kind, topic, text, TClock::now());
  }
  void EndSession(const std::string& why);
  void FinishEnding(TClock::time_point now);
  void Stop();

  const TBridgeOptions& FOptions;
  std::unique_ptr<TMqttClient> FClient;
  Tool::TDriverLink FLink;  // made after the load, which the bridge's start has done
  std::uint32_t FComebacks = 0;
  std::array<std::unique_ptr<TCard>, CardCount> FCards;
  std::vector<TMetric> FNodeMetrics;
  std::vector<TMetricSpec> FNodeSpecs;
  std::string FStatePath;
  std::uint64_t FSeq = 0;
  std::uint64_t FBdSeq = 0;      // of the session begun last
  std::uint64_t FNextBdSeq = 0;  // of the next CONNECT
  bool FStateFileFailed = false;
  bool FConnecting = false;
  bool FNodeBorn = false;
  bool FEverBorn = false;  // a session of this run had its births
  bool FDriverAlive = true;
  bool FOutageLogged = false;
  int FExitCode = 0;
  bool FQuit = false;
  int FDeathMessageId = -1;
  bool FDeathDelivered = false;
  // The primary host: online by its last STATE (of a timestamp not older than the last seen).
  bool FHostOnline = false;
  std::optional<std::uint64_t> FHostTimestamp;
  bool FHostEnded = false;  // the session was ended by the host's offline STATE
  bool FEnding = false;     // its NDEATH is on its way, the DISCONNECT to follow
  TClock::time_point FEndingDeadline{};
  // The changes kept while not live, oldest first, and what they cost.
  std::deque<TKept> FKept;
  std::deque<std::string> FKeptTexts;
  std::size_t FKeptBytes = 0;
  std::uint64_t FKeptCount = 0;    // kept in this outage
  std::uint64_t FDropped = 0;      // of them dropped for the budget
  std::uint64_t FDiscarded = 0;    // of them of a card no longer served when sent
  bool FInOutage = true;           // not live since the start or since the last session
  TClock::time_point FOutageStart = TClock::now();
  bool FSending = false;           // the kept changes are going out
  bool FHeldBack = false;          // data is held back by a full outgoing queue
  std::uint64_t FHeldBackScans = 0;
  bool FHeldBackSaid = false;      // and when it was said
  TClock::time_point FHeldBackSince{};
  TRefusalLog FRefusals;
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
  AddMetric(payload, "bdSeq", Int64)->set_long_value(FBdSeq);
  return payload.SerializeAsString();
}

void TEdgeNode::StartConnection(TClock::time_point now) {
  // Every CONNECT has the next bdSeq, which its will and its NBIRTH carry; the one after it is
  // kept before the CONNECT goes, so that a restart never repeats it.
  FBdSeq = FNextBdSeq;
  FNextBdSeq = (FNextBdSeq + 1) % 256;
  if (!FStatePath.empty()) {
    if (Platform::TStatus saved = WriteNextBdSeq(FStatePath, FNextBdSeq); !saved && !FStateFileFailed) {
      Log(saved.Error().Message + "; a restart may repeat a bdSeq");
      FStateFileFailed = true;
    }
  }
  Platform::TStatus status = FClient->SetWill(Topic(TMessageType::NDeath), DeathPayload(), 1);
  if (status) status = FClient->Connect(KeepAliveSeconds);
  if (status) {
    FConnecting = true;
    FConnectDeadline = now + ConnectTimeout;
    return;
  }
  if (!FClient->TlsFailure().empty()) {
    Log("no TLS connection to " + FOptions.Broker.Url + ": " + FClient->TlsFailure());
    FExitCode = Failed;
    FQuit = true;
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
  FRetryDelay = FirstRetryDelay;
  Log("connected to " + FOptions.Broker.Url + " as node " + FOptions.Group + "/" + FOptions.Node + " (bdSeq " +
      std::to_string(FBdSeq) + ")");
  FOutageLogged = false;
  // Commands (and the host's state) are subscribed before the births, so that none sent in
  // answer to them is missed.
  std::vector<std::string> patterns = {Topic(TMessageType::NCmd), Topic(TMessageType::DCmd, "+")};
  if (!FOptions.PrimaryHost.empty()) patterns.push_back(StateTopic(FOptions.PrimaryHost));
  for (const std::string& pattern : patterns) {
    if (Platform::TStatus status = FClient->Subscribe(pattern, 1); !status) Log(status.Error().Message);
  }
  if (FOptions.PrimaryHost.empty()) {
    PublishBirths();
    return;
  }
  // The host's STATE is retained: the broker sends the last one at once.
  FHostOnline = false;
  Log("waiting for the primary host " + FOptions.PrimaryHost + " to be online (spBv1.0/STATE/" + FOptions.PrimaryHost +
      ")");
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
    Log("the broker at " + FOptions.Broker.Url + " refused the connection: " + reason +
        "; trying again with a growing delay");
    FOutageLogged = true;
  }
}

void TEdgeNode::BeginOutage() {
  if (FInOutage) return;
  FInOutage = true;
  FSending = false;
  FOutageStart = TClock::now();
  FKeptCount = FDropped = FDiscarded = 0;
}

void TEdgeNode::Disconnected(const std::string& reason) {
  const bool wasUp = FNodeBorn;
  FConnecting = false;
  FNodeBorn = false;
  for (auto& card : FCards) card->Born = false;
  BeginOutage();
  if (System::StopRequested() || FQuit) return;
  if (!FClient->TlsFailure().empty()) {
    Log("no TLS connection to " + FOptions.Broker.Url + ": " + FClient->TlsFailure());
    FExitCode = Failed;
    FQuit = true;
    return;
  }
  if (FHostEnded) {
    // Ended for the host: connect again at once, and wait there for it to be back.
    FHostEnded = false;
    FRetryDelay = FirstRetryDelay;
    FNextAttempt = TClock::now();
    return;
  }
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
  AddMetric(payload, "bdSeq", Int64)->set_long_value(FBdSeq);
  for (TMetric& metric : FNodeMetrics) {
    TPayload::Metric* out = payload.add_metrics();
    out->set_name(metric.Spec.Name);
    if (metric.Spec.Alias != 0) out->set_alias(metric.Spec.Alias);
    out->set_timestamp(payload.timestamp());
    SetValue(*out, metric.Spec.Kind, metric.Value, true);
    metric.Sent = metric.Value;
  }
  Publish(TMessageType::NBirth, "", payload);
  FNodeBorn = true;
  const bool everBorn = FEverBorn;
  FEverBorn = true;
  const int served = ServedCards();
  for (auto& card : FCards) {
    card->Born = false;
    if (card->Card < served) PublishDeviceBirth(*card);
  }
  if (FInOutage) {
    FInOutage = false;
    FSending = true;
    // (The moments before the first session are no outage to speak of.)
    const auto outage = TClock::now() - FOutageStart;
    if ((FKeptCount > 0 && (everBorn || outage >= std::chrono::seconds(1))) || FDropped > 0) {
      std::string text = "after " + Seconds(outage) + " without a host: sending the " +
                         std::to_string(FKeptCount - FDropped) + " changes kept meanwhile as historical data";
      if (FDropped > 0)
        text += "; the " + std::to_string(FDropped) + " oldest were dropped (more than --buffer-bytes " +
                std::to_string(FOptions.BufferBytes) + " holds)";
      Log(text);
    }
  }
}

void TEdgeNode::PublishDeviceBirth(TCard& card) {
  ReadCard(card);
  TPayload payload;
  payload.set_timestamp(NowMilliseconds());
  payload.set_seq(NextSeq());
  for (TMetric& metric : card.Metrics) {
    TPayload::Metric* out = payload.add_metrics();
    out->set_name(metric.Spec.Name);
    out->set_alias(metric.Spec.Alias);
    out->set_timestamp(payload.timestamp());
    SetValue(*out, metric.Spec.Kind, metric.Value, true);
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
  // A driver that came up again is a new one, even when the link saw no gap between the two
  // (a daemon restarted within a look): its counters began anew, and nothing of it is active
  // for us. Its cards die and are born again; the components start over, as at the bridge's
  // start, instead of keeping baselines and an Active of the driver that went away.
  const bool renewed = alive && FLink.Comebacks() != FComebacks;
  FComebacks = FLink.Comebacks();
  if (alive == FDriverAlive && !renewed) return;
  if (renewed && FDriverAlive) {
    Log("the driver was replaced by a new one; its cards are born again");
    if (Live()) {
      for (auto& card : FCards) {
        if (!card->Born) continue;
        TPayload death;
        death.set_timestamp(NowMilliseconds());
        death.set_seq(NextSeq());
        Publish(TMessageType::DDeath, CardDevice(card->Card), death);
      }
    }
    for (auto& card : FCards) card->Born = false;
  } else {
    Log(alive ? "the driver answers again" : "the driver does not answer; its cards are dead until it does");
  }
  if (alive)
    for (auto& card : FCards) card->NewComponent();
  FDriverAlive = alive;
}

// Data by exception: each metric that changed since it was last sent (an analog input only
// when it moved beyond the deadband), in one NDATA and one DDATA per card; a DBIRTH for a card
// that is served again, a DDEATH for one that is no longer. Not live, the changes are kept.
void TEdgeNode::Scan(TClock::time_point now) {
  CheckDriver(now);
  ReadNode();
  const int served = ServedCards();
  const std::uint64_t timestamp = NowMilliseconds();
  const bool live = Live();
  // Held back above the limit, until the queue is down to half of it. Nothing is lost but the
  // values between: what changed goes with the next scan that can. Said once in an interval.
  if (live && (FClient->QueuedBytes() > OutgoingLimit || (FHeldBack && FClient->QueuedBytes() > OutgoingLimit / 2))) {
    if (!FHeldBack && (!FHeldBackSaid || now - FHeldBackSince >= RefusalInterval)) {
      Log("the broker takes our messages slower than they come: data is held back until it catches up");
      FHeldBackSaid = true;
      FHeldBackSince = now;
    }
    FHeldBack = true;
    ++FHeldBackScans;
    return;
  }
  if (FHeldBack && now - FHeldBackSince >= RefusalInterval) {
    Log("the broker caught up: data of " + std::to_string(FHeldBackScans) +
        " scans was held back, their last values sent");
    FHeldBackScans = 0;
    FHeldBackSaid = false;
  }
  FHeldBack = false;
  Changes(FNodeMetrics, -1, TMessageType::NData, timestamp, live);
  for (auto& card : FCards) {
    if (card->Card >= served) {
      if (card->Born && live) {
        TPayload death;
        death.set_timestamp(timestamp);
        death.set_seq(NextSeq());
        Publish(TMessageType::DDeath, CardDevice(card->Card), death);
      }
      card->Born = false;
      continue;
    }
    if (live && !card->Born) {
      PublishDeviceBirth(*card);
      continue;
    }
    ReadCard(*card);
    Changes(card->Metrics, card->Card, TMessageType::DData, timestamp, live);
  }
}

// One NDATA or DDATA of the metrics that changed since they were last sent (an analog input
// only beyond the deadband), nothing when none did; not live, they are kept instead.
void TEdgeNode::Changes(std::vector<TMetric>& metrics, int device, TMessageType type, std::uint64_t timestamp,
                        bool live) {
  TPayload data;
  for (std::size_t index = 0; index < metrics.size(); ++index) {
    TMetric& metric = metrics[index];
    if (!metric.Spec.InData) continue;
    const bool changed = metric.Spec.AnalogIn
                             ? std::fabs(metric.Value.Number - metric.Sent.Number) > FOptions.Deadband
                             : !(metric.Value == metric.Sent);
    if (!changed) continue;
    metric.Sent = metric.Value;
    if (!live) {
      Keep(device, index, metric, timestamp);
      continue;
    }
    TPayload::Metric* out = data.add_metrics();
    out->set_alias(metric.Spec.Alias);
    out->set_timestamp(timestamp);
    SetValue(*out, metric.Spec.Kind, metric.Value, false);
  }
  if (data.metrics_size() == 0) return;
  data.set_timestamp(timestamp);
  data.set_seq(NextSeq());
  Publish(type, device < 0 ? "" : CardDevice(device), data);
}

void TEdgeNode::Keep(int device, std::size_t metric, const TMetric& value, std::uint64_t timestamp) {
  if (FOptions.BufferBytes == 0) {
    ++FKeptCount;
    ++FDropped;
    return;
  }
  TKept kept;
  kept.Timestamp = timestamp;
  kept.Number = value.Value.Number;
  kept.Metric = static_cast<std::uint16_t>(metric);
  kept.Device = static_cast<std::int8_t>(device);
  kept.Text = value.Spec.Kind == TKind::String;
  const std::size_t bytes = KeptBytes(kept, &value.Value.Text);
  if (kept.Text) FKeptTexts.push_back(value.Value.Text);
  FKept.push_back(kept);
  FKeptBytes += bytes;
  ++FKeptCount;
  while (FKeptBytes > FOptions.BufferBytes && !FKept.empty()) DropOldest();
}

void TEdgeNode::DropOldest() {
  const TKept& oldest = FKept.front();
  FKeptBytes -= KeptBytes(oldest, oldest.Text ? &FKeptTexts.front() : nullptr);
  if (oldest.Text) FKeptTexts.pop_front();
  FKept.pop_front();
  ++FDropped;
}

// The kept changes, oldest first, as NDATA and DDATA of historical metrics with their own
// timestamps, while the outgoing queue has room.
void TEdgeNode::SendKept() {
  while (FSending && Live() && !FKept.empty() && FClient->QueuedBytes() <= OutgoingLimit) {
    const int device = FKept.front().Device;
    TCard* card = device >= 0 ? FCards[static_cast<std::size_t>(device)].get() : nullptr;
    std::vector<TMetric>& metrics = card != nullptr ? card->Metrics : FNodeMetrics;
    const bool born = card == nullptr || card->Born;
    TPayload data;
    while (!FKept.empty() && FKept.front().Device == device && data.metrics_size() < HistoricalPerMessage) {
      const TKept& kept = FKept.front();
      if (born) {
        TValue value;
        value.Number = kept.Number;
        if (kept.Text) value.Text = FKeptTexts.front();
        TPayload::Metric* out = data.add_metrics();
        out->set_alias(metrics[kept.Metric].Spec.Alias);
        out->set_timestamp(kept.Timestamp);
        out->set_is_historical(true);
        SetValue(*out, metrics[kept.Metric].Spec.Kind, value, false);
      } else {
        ++FDiscarded;
      }
      FKeptBytes -= KeptBytes(kept, kept.Text ? &FKeptTexts.front() : nullptr);
      if (kept.Text) FKeptTexts.pop_front();
      FKept.pop_front();
    }
    if (data.metrics_size() == 0) continue;
    data.set_timestamp(NowMilliseconds());
    data.set_seq(NextSeq());
    Publish(card != nullptr ? TMessageType::DData : TMessageType::NData, card != nullptr ? CardDevice(device) : "",
            data);
  }
  if (FSending && FKept.empty()) {
    FSending = false;
    if (FDiscarded > 0)
      Log("of the changes kept, " + std::to_string(FDiscarded) + " of cards no longer served were not sent");
  }
}

void TEdgeNode::Message(const std::string& topic, const std::string& payload) {
  Platform::TResult<TTopic> parsed = ParseTopic(topic);
  if (!parsed) {
    Refuse("bad topic", topic, "refused a message: " + parsed.Error().Message);
    return;
  }
  if (parsed->Type == TMessageType::State && !FOptions.PrimaryHost.empty() && parsed->Node == FOptions.PrimaryHost) {
    HostState(topic, payload);
    return;
  }
  if (parsed->Group != FOptions.Group || parsed->Node != FOptions.Node ||
      (parsed->Type != TMessageType::NCmd && parsed->Type != TMessageType::DCmd)) {
    Refuse("not for us", topic, "refused a message on " + Printable(topic) + ": not a command to this node");
    return;
  }
  Command(*parsed, topic, payload);
}

// The primary host's STATE: one older than the last seen is ignored; online lets the births
// go, offline ends a session that has them (NDEATH, DISCONNECT, and a new CONNECT at once).
void TEdgeNode::HostState(const std::string& topic, const std::string& payload) {
  Platform::TResult<THostState> state = ReadHostState(payload);
  if (!state) {
    Refuse("bad state", topic, "refused the STATE of the primary host " + FOptions.PrimaryHost + ": " +
                                   state.Error().Message);
    return;
  }
  if (FHostTimestamp && state->Timestamp < *FHostTimestamp) {
    Refuse("old state", topic, "ignored a STATE of the primary host " + FOptions.PrimaryHost + " with timestamp " +
                                   std::to_string(state->Timestamp) + ", older than the last one (" +
                                   std::to_string(*FHostTimestamp) + ")");
    return;
  }
  FHostTimestamp = state->Timestamp;
  if (state->Online) {
    const bool was = FHostOnline;
    FHostOnline = true;
    if (!was) Log("the primary host " + FOptions.PrimaryHost + " is online");
    if (FClient->Connected() && !FNodeBorn && !FEnding) PublishBirths();
    return;
  }
  FHostOnline = false;
  if (FNodeBorn) {
    EndSession("the primary host " + FOptions.PrimaryHost + " is offline");
  } else if (FClient->Connected()) {
    Log("the primary host " + FOptions.PrimaryHost + " is offline; waiting for it");
  }
}

// NDEATH, then DISCONNECT once the broker has it (else libmosquitto would send the NDEATH
// again in the next session); the next session begins at once and waits for the host.
void TEdgeNode::EndSession(const std::string& why) {
  Log(why + ": NDEATH sent, the session ends; connecting again to wait for it");
  FDeathDelivered = false;
  if (Platform::TStatus status = FClient->Publish(Topic(TMessageType::NDeath), DeathPayload(), 1, &FDeathMessageId);
      !status) {
    Log(status.Error().Message);
    FDeathDelivered = true;
  }
  FNodeBorn = false;
  for (auto& card : FCards) card->Born = false;
  BeginOutage();
  FEnding = true;
  FEndingDeadline = TClock::now() + StopGrace;
}

void TEdgeNode::FinishEnding(TClock::time_point now) {
  if (!FEnding || (!FDeathDelivered && FClient->Connected() && now < FEndingDeadline)) return;
  FEnding = false;
  if (!FClient->Connected()) return;  // gone meanwhile: tried again as any lost connection
  FHostEnded = true;
  FClient->Disconnect();
}

void TEdgeNode::Command(const TTopic& topic, const std::string& topicText, const std::string& payload) {
  if (topic.Type == TMessageType::NCmd) {
    const TCommandReading reading = ReadCommand(payload, FNodeSpecs, "NCMD on", true);
    for (const TRefusal& refusal : reading.Refusals) Refuse(refusal.Kind, topicText, refusal.Text);
    for (const TCommandWrite& write : reading.Writes) {
      if (FNodeSpecs[write.Metric].Write != TWrite::Rebirth || write.Value == 0.0) continue;
      if (!Live()) {
        Refuse("not born", topicText, "refused a rebirth asked for by NCMD: the node has no session with births now");
        continue;
      }
      Log("rebirth asked for by NCMD");
      PublishBirths();
    }
    return;
  }
  for (auto& card : FCards) {
    if (CardDevice(card->Card) != topic.Device) continue;
    if (!card->Born) {
      Refuse("card not served", topicText,
             "refused the command on " + topicText + ": card " + std::to_string(card->Card) + " is not served now");
      return;
    }
    const TCommandReading reading =
        ReadCommand(payload, card->Specs, "DCMD on " + CardDevice(card->Card), FOptions.AllowWrites);
    for (const TRefusal& refusal : reading.Refusals) Refuse(refusal.Kind, topicText, refusal.Text);
    // What the card holds now goes with the next scan, at the rate: commands never make more data.
    for (const TCommandWrite& write : reading.Writes) {
      const TMetricSpec& metric = card->Specs[write.Metric];
      const bool value = write.Value != 0.0;
      switch (metric.Write) {
        // The channel set limits the volts to -10 to +10 and converts them by the range code.
        case TWrite::AnalogOut: card->Component->GetAnalogOut()->SetOutput(metric.Channel, write.Value); break;
        case TWrite::DigitalOut: card->Component->GetDigitalOut()->SetOutput(metric.Channel, value); break;
        case TWrite::Active: card->Component->SetActive(value); break;
        case TWrite::ResetCounters:
          if (value) card->Component->ResetCount();
          break;
        default: break;
      }
    }
    return;
  }
  Refuse("no such device", topicText,
         "refused the command on " + Printable(topicText) + ": no device \"" + Printable(topic.Device, 64) +
             "\" on this node (card0 to card3)");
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
  FClient->DisconnectAndWait();
}

int TEdgeNode::Run() {
  FRoute = Tool::DriverRouteText();
  FComebacks = FLink.Comebacks();
  ReadNode();
  // What a host will first see comes with the births; changes are counted from here.
  for (TMetric& metric : FNodeMetrics) metric.Sent = metric.Value;
  for (auto& card : FCards) {
    if (card->Card >= ServedCards()) continue;
    ReadCard(*card);
    for (TMetric& metric : card->Metrics) metric.Sent = metric.Value;
  }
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
    if (!FQuit && !FConnecting && !FClient->Connected() && now >= FNextAttempt) StartConnection(now);
    if (FQuit) break;
    now = TClock::now();
    TClock::time_point wake = FNextScan;
    if (!FConnecting && !FClient->Connected() && FNextAttempt < wake) wake = FNextAttempt;
    // Rounded up: a wait cut to 0 ms would spin for the rest of the millisecond.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    // At most the link's period, so that the driver is looked at that often at any rate.
    int timeout = wait <= 0 ? 0 : static_cast<int>(std::min<long long>(wait, LivenessPeriod.count()));
    // Kept changes still to send: the network is looked at without waiting.
    if (FSending && !FKept.empty()) timeout = std::min(timeout, 1);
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
    FinishEnding(now);
    SendKept();
    FRefusals.Flush(now);
  }
  FRefusals.Flush(TClock::now(), true);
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
  const std::string statePath = BdSeqStatePath(options.Group, options.Node);
  std::uint64_t nextBdSeq = 0;
  if (statePath.empty()) {
    Log("no home folder to keep the next bdSeq in (HOME and XDG_STATE_HOME are unset): a restart starts from 0");
  } else {
    Platform::TResult<std::uint64_t> next = ReadNextBdSeq(statePath);
    if (!next) {
      Log(next.Error().Message);
      return Failed;
    }
    nextBdSeq = *next;
  }
  Tool::TUnits units;
  if (RTD == nullptr) return Failed;  // the library and TUnits have said why
  if (Platform::TStatus status = System::WatchStopRequests(); !status) {
    Log(status.Error().Message);
    return Failed;
  }
  TEdgeNode node(options, std::move(*client), statePath, nextBdSeq);
  return node.Run();
}

}  // namespace Tool::Bridge
