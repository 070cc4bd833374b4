// SparkplugHost.cpp - the host application's reading of births, data and deaths.
// And its session with the broker.
#include "SparkplugHost.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

namespace Tool::Bridge {

using TClock = std::chrono::steady_clock;
using TPayload = sparkplug_b::Payload;

namespace {

// Follows the nodes and devices of a Sparkplug network from their messages and keeps the session
// with the broker. The session's Step drives it: it connects, waits between attempts and runs the
// client's loop. An arriving message goes from the client's handler to THost::Message, which
// parses it, finds the node and lets a birth define the metrics that later data looks up by alias
// or name. When data does not fit a birth, the host asks for a rebirth, which the session sends as
// a command. FChangeCount is counted up as state changes and stamps the parts touched.
constexpr auto FirstRetryDelay = std::chrono::milliseconds(250);
constexpr auto LongestRetryDelay = std::chrono::seconds(10);
constexpr auto ConnectTimeout = std::chrono::seconds(10);
constexpr int KeepAliveSeconds = 30;
// A DBIRTH held for a node that has not been born is kept at most this much older than the
// NBIRTH that comes: an older one belongs to a session before it.
constexpr std::uint64_t HeldBirthAgeMilliseconds = 10000;

// ParseTopic admits no '/' inside a group or node, so two different pairs cannot give one key.
// NodeFor builds the same text in its own buffer, and the two must stay alike.
std::string NodeKey(const std::string& group, const std::string& node) { return group + "/" + node; }

std::uint64_t TimestampOf(const TPayload::Metric& metric, const TPayload& payload) {
  if (metric.has_timestamp()) return metric.timestamp();
  return payload.has_timestamp() ? payload.timestamp() : NowMilliseconds();
}

}  // namespace

// The casts also choose which alternative of the result is filled: signed types give a 64-bit
// signed integer, so an Int16 sent as 0xFFFE becomes -2, while other integers stay unsigned. A
// null metric or a kind of value not handled here gives a default-constructed result.
TMetricValue DecodeMetricValue(const TPayload::Metric& metric, std::uint32_t dataType) {
  using TMetric = TPayload::Metric;
  if (metric.is_null()) return {};
  switch (metric.value_case()) {
    case TMetric::kIntValue: {
      const std::uint32_t value = metric.int_value();
      // The signed types travel as their two's complement in the unsigned field.
      switch (dataType) {
        case Int8: return static_cast<std::int64_t>(static_cast<std::int8_t>(value & 0xFFu));
        case Int16: return static_cast<std::int64_t>(static_cast<std::int16_t>(value & 0xFFFFu));
        case Int32: return static_cast<std::int64_t>(static_cast<std::int32_t>(value));
        case Boolean: return value != 0;
        default: return static_cast<std::uint64_t>(value);
      }
    }
    case TMetric::kLongValue: {
      const std::uint64_t value = metric.long_value();
      switch (dataType) {
        case Int8: return static_cast<std::int64_t>(static_cast<std::int8_t>(value & 0xFFu));
        case Int16: return static_cast<std::int64_t>(static_cast<std::int16_t>(value & 0xFFFFu));
        case Int32: return static_cast<std::int64_t>(static_cast<std::int32_t>(value & 0xFFFFFFFFu));
        case Int64: return static_cast<std::int64_t>(value);
        default: return value;
      }
    }
    case TMetric::kFloatValue: return static_cast<double>(metric.float_value());
    case TMetric::kDoubleValue: return metric.double_value();
    case TMetric::kBooleanValue: return metric.boolean_value();
    case TMetric::kStringValue: return metric.string_value();
    default: return {};
  }
}

// Text gives no number, and so never enters a history. Integers beyond 2^53 may be rounded, as a
// double cannot hold each of them exactly.
std::optional<double> NumberOf(const TMetricValue& value) {
  if (const auto* number = std::get_if<double>(&value)) return *number;
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? 1.0 : 0.0;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return static_cast<double>(*integer);
  if (const auto* unsignedInteger = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*unsignedInteger);
  return std::nullopt;
}

// FSamples is a ring once it is full, with FStart at the oldest sample; until then it is plainly
// in time order. With a limit of 3 and samples 10, 20, 30, adding 40 overwrites slot 0 and moves
// FStart to 1. Adding 25 then takes the slow way: in order the ring is 20, 30, 40, so 20 goes and
// 25, 30, 40 remain, with FStart at 0 again.
void THistory::Add(TSample sample, std::size_t limit) {
  if (limit == 0) return;
  if (FSamples.size() < limit) {
    FNewest = std::max(FNewest, sample.Timestamp);
    // Kept in time order: a late (historical) sample goes where its time puts it.
    auto at = std::upper_bound(FSamples.begin(), FSamples.end(), sample.Timestamp,
                               [](std::uint64_t time, const TSample& other) { return time < other.Timestamp; });
    // A start other than 0 here means the ring had wrapped under a smaller limit. It is turned
    // back into plain order, and the place is looked up again because the samples have moved.
    if (FStart != 0) {
      std::rotate(FSamples.begin(), FSamples.begin() + static_cast<std::ptrdiff_t>(FStart), FSamples.end());
      FStart = 0;
      at = std::upper_bound(FSamples.begin(), FSamples.end(), sample.Timestamp,
                            [](std::uint64_t time, const TSample& other) { return time < other.Timestamp; });
    }
    FSamples.insert(at, sample);
    return;
  }
  // Full: the newest replaces the oldest, unless it is older than every sample kept.
  if (sample.Timestamp >= FNewest) {
    FNewest = sample.Timestamp;
    FSamples[FStart] = sample;
    if (++FStart == FSamples.size()) FStart = 0;
    return;
  }
  std::vector<TSample> ordered = Samples();
  if (sample.Timestamp < ordered.front().Timestamp) return;
  ordered.erase(ordered.begin());
  ordered.insert(std::upper_bound(ordered.begin(), ordered.end(), sample.Timestamp,
                                  [](std::uint64_t time, const TSample& other) { return time < other.Timestamp; }),
                 sample);
  FSamples = std::move(ordered);
  FStart = 0;
}

std::vector<TSample> THistory::Samples() const {
  std::vector<TSample> ordered;
  ordered.reserve(FSamples.size());
  // Starts at the oldest slot and wraps at the end: with FStart 1 and three samples the slots are
  // read 1, 2, 0.
  for (std::size_t i = 0; i < FSamples.size(); ++i) ordered.push_back(FSamples[(FStart + i) % FSamples.size()]);
  return ordered;
}

// The pointer goes into Metrics and lasts only until the device's next birth clears them.
THostMetric* THostDevice::FindAlias(std::uint64_t alias) {
  // Where a birth numbers its metrics in a row, the distance from the first alias is the index:
  // first alias 100, alias 103, index 3. An alias below the first wraps to a huge offset and fails
  // the size test. The entry's own alias is still compared, since the numbers may have gaps; the
  // map settles those.
  const std::uint64_t offset = alias - FirstAlias;
  if (offset < Metrics.size() && Metrics[offset].HasAlias && Metrics[offset].Alias == alias) return &Metrics[offset];
  const auto found = ByAlias.find(alias);
  return found == ByAlias.end() ? nullptr : &Metrics[found->second];
}

const THostMetric* THostDevice::Find(std::string_view name) const {
  const auto found = ByName.find(std::string(name));
  return found == ByName.end() ? nullptr : &Metrics[found->second];
}

THost::THost(THostLimits limits, std::chrono::milliseconds rebirthInterval)
    : FLimits(limits), FRebirthInterval(rebirthInterval) {}

const THostNode* THost::FindNode(const std::string& group, const std::string& node) const {
  const auto found = FNodes.find(NodeKey(group, node));
  return found == FNodes.end() ? nullptr : &found->second;
}

// A remembered key is not told again. At most 64 are remembered, which bounds the memory that
// topics from the broker can take; a new key after that is told each time it comes.
void THost::Notice(const std::string& key, const std::string& text) {
  if (std::find(FNoticed.begin(), FNoticed.end(), key) != FNoticed.end()) return;
  if (FNoticed.size() < 64) FNoticed.push_back(key);
  if (OnNotice) OnNotice(text);
}

// Returns null when the limit of nodes is reached, or when create is false and the node is
// unknown. Message passes false for commands, so that a command to an unknown node does not add
// one.
THostNode* THost::NodeFor(const TTopic& topic, bool create) {
  // Every message looks its node up: the key is made in a buffer kept for it.
  std::string& key = FKeyBuffer;
  key.assign(topic.Group).append("/").append(topic.Node);
  auto found = FNodes.find(key);
  if (found != FNodes.end()) return &found->second;
  if (!create) return nullptr;
  if (FNodes.size() >= FLimits.Nodes) {
    Notice("nodes", "the limit of " + std::to_string(FLimits.Nodes) + " nodes is reached: " + key +
                        " and any further node are not followed");
    return nullptr;
  }
  THostNode& node = FNodes[key];
  node.Group = topic.Group;
  node.Id = topic.Node;
  return &node;
}

// Requests within the interval are dropped, neither queued nor counted, so a run of bad messages
// costs the node at most one request per interval.
void THost::AskRebirth(THostNode& node, const std::string& reason, TClock::time_point now) {
  if (now < node.NextRebirth) return;
  node.NextRebirth = now + FRebirthInterval;
  ++node.RebirthsAsked;
  if (OnRebirth) OnRebirth(node.Group, node.Id, reason);
}

// The seq of every message after the NBIRTH counts on by one, 255 wrapping to 0; a message
// that does not follow means some were lost, and the node is asked for its births again.
void THost::FollowSeq(THostNode& node, const TPayload& payload, TClock::time_point now) {
  if (!payload.has_seq()) return;
  const int seq = static_cast<int>(payload.seq() % 256);
  // After 255 the next is (255 + 1) % 256 = 0; a 9 after a 7 asks for a rebirth. A Seq below 0
  // means there is nothing to compare with, as after a death.
  if (node.Seq >= 0 && seq != (node.Seq + 1) % 256)
    AskRebirth(node, "seq " + std::to_string(seq) + " after " + std::to_string(node.Seq), now);
  // Taken over even after a gap, so that one loss is reported once and not by each message that
  // follows.
  node.Seq = seq;
}

void THost::Birth(THostNode& node, THostDevice& device, const TPayload& payload,
                  std::vector<TResolvedMetric>& resolved) {
  // The old metrics leave the node's count before the new ones enter it, or each rebirth would use
  // up more of the limit. The minimum keeps the unsigned count from wrapping below zero.
  node.MetricCount -= std::min(node.MetricCount, device.Metrics.size());
  // The metrics take their histories with them: a birth starts each history anew.
  device.Metrics.clear();
  device.ByAlias.clear();
  device.ByName.clear();
  device.Online = true;
  device.Since = payload.has_timestamp() ? payload.timestamp() : NowMilliseconds();
  device.Changed = ++FChangeCount;
  device.Touched = node.Touched = FChangeCount;
  for (const TPayload::Metric& metric : payload.metrics()) {
    TResolvedMetric entry{&metric, metric.has_name() ? metric.name() : "", metric.datatype()};
    // Listed before the checks below, so that a handler sees each metric of the message, also
    // those without a name, repeated or beyond the limit.
    resolved.push_back(entry);
    if (!metric.has_name()) continue;
    if (device.ByName.count(metric.name()) != 0) continue;
    if (node.MetricCount >= FLimits.MetricsPerNode) {
      Notice("metrics " + node.Group + "/" + node.Id,
             "the limit of " + std::to_string(FLimits.MetricsPerNode) + " metrics of a node is reached on " +
                 node.Group + "/" + node.Id + ": the metrics of its births beyond it are not followed");
      continue;
    }
    THostMetric state;
    state.Name = metric.name();
    state.HasAlias = metric.has_alias();
    state.Alias = metric.alias();
    state.DataType = metric.datatype();
    state.Value = DecodeMetricValue(metric, state.DataType);
    state.Timestamp = TimestampOf(metric, payload);
    state.Changed = FChangeCount;
    if (const std::optional<double> number = NumberOf(state.Value))
      state.History.Add({state.Timestamp, *number}, FLimits.HistoryPerMetric);
    // The maps hold indexes and not pointers, because Metrics may move its elements as it grows.
    // The index is the place push_back fills below. Of two metrics with one alias the map keeps
    // the first.
    const std::size_t index = device.Metrics.size();
    if (index == 0) device.FirstAlias = state.Alias;
    device.ByName.emplace(state.Name, index);
    if (state.HasAlias) device.ByAlias.emplace(state.Alias, index);
    device.Metrics.push_back(std::move(state));
    ++node.MetricCount;
  }
}

void THost::Data(THostNode& node, THostDevice& device, const TPayload& payload,
                 std::vector<TResolvedMetric>& resolved, TClock::time_point now) {
  for (const TPayload::Metric& metric : payload.metrics()) {
    THostMetric* state = nullptr;
    // An alias decides alone: when it is unknown, the name is not tried.
    if (metric.has_alias()) {
      state = device.FindAlias(metric.alias());
    } else if (metric.has_name()) {
      const auto found = device.ByName.find(metric.name());
      if (found != device.ByName.end()) state = &device.Metrics[found->second];
    }
    if (state == nullptr) {
      resolved.push_back({&metric, metric.has_name() ? metric.name() : "", metric.datatype()});
      AskRebirth(node,
                 metric.has_alias() ? "alias " + std::to_string(metric.alias()) + " is not in its birth"
                                    : "metric \"" + Printable(metric.name(), 80) + "\" is not in its birth",
                 now);
      continue;
    }
    if (OnMessage) resolved.push_back({&metric, state->Name, state->DataType});
    const TMetricValue value = DecodeMetricValue(metric, state->DataType);
    const std::uint64_t timestamp = TimestampOf(metric, payload);
    const std::optional<double> number = NumberOf(value);
    state->Changed = ++FChangeCount;
    device.Touched = node.Touched = FChangeCount;
    if (number) state->History.Add({timestamp, *number}, FLimits.HistoryPerMetric);
    // Data from the node's store of the past goes into the history only: the live value stays.
    if (metric.is_historical()) continue;
    state->Value = value;
    state->Timestamp = timestamp;
  }
}

void THost::DeviceBirth(THostNode& node, const TTopic& topic, const TPayload& payload,
                        std::vector<TResolvedMetric>& resolved) {
  auto found = node.Devices.find(topic.Device);
  if (found == node.Devices.end()) {
    if (node.Devices.size() >= FLimits.DevicesPerNode) {
      Notice("devices " + node.Group + "/" + node.Id,
             "the limit of " + std::to_string(FLimits.DevicesPerNode) + " devices of a node is reached on " +
                 node.Group + "/" + node.Id + ": further devices are not followed");
      for (const TPayload::Metric& metric : payload.metrics())
        resolved.push_back({&metric, metric.has_name() ? metric.name() : "", metric.datatype()});
      return;
    }
    found = node.Devices.emplace(topic.Device, THostDevice{}).first;
    found->second.Id = topic.Device;
  }
  Birth(node, found->second, payload, resolved);
}

// The topic and the size are checked before the payload is parsed, so an oversized message costs
// no parsing. OnMessage is told after births, data and device deaths are applied, but before a
// node's death is.
void THost::Message(std::string_view topicText, const std::string& bytes, TClock::time_point now) {
  Platform::TResult<TTopic> topic = ParseTopic(topicText);
  if (!topic) {
    Notice("topic", "a message on a topic that is not Sparkplug's was left alone (" + topic.Error().Message +
                        "; further ones are not told)");
    return;
  }
  if (topic->Type == TMessageType::State) return;  // a host application's own
  if (bytes.size() > FLimits.PayloadBytes) {
    Notice("size", Printable(topicText) + ": a payload of " + std::to_string(bytes.size()) +
                       " bytes is more than a host takes (" + std::to_string(FLimits.PayloadBytes) +
                       "); it and further ones are left unread");
    return;
  }
  // One payload object for every message: parsing into it again reuses what it allocated.
  TPayload& payload = FPayload;
  if (!payload.ParseFromString(bytes)) {
    Notice("payload " + std::string(topicText), Printable(topicText) + ": not a Sparkplug B payload (" +
                                                     std::to_string(bytes.size()) + " bytes)");
    return;
  }
  // Commands are a host's own (or another's): shown, never taken as the node's state.
  const bool command = topic->Type == TMessageType::NCmd || topic->Type == TMessageType::DCmd;
  THostNode* node = NodeFor(*topic, !command);
  // The entries point at metrics inside payload, which is FPayload, so they hold only until the
  // next message is parsed. A handler must copy what it keeps, and must not call Message again
  // while it reads them.
  std::vector<TResolvedMetric> resolved;
  resolved.reserve(static_cast<std::size_t>(payload.metrics_size()));
  auto unresolved = [&] {
    for (const TPayload::Metric& metric : payload.metrics())
      resolved.push_back({&metric, metric.has_name() ? metric.name() : "", metric.datatype()});
  };
  auto tell = [&] {
    if (OnMessage) OnMessage(*topic, payload, resolved);
  };
  if (node == nullptr || command) {
    if (command && node != nullptr) {
      const THostDevice* device = &node->Own;
      if (topic->Type == TMessageType::DCmd) {
        const auto found = node->Devices.find(topic->Device);
        device = found == node->Devices.end() ? nullptr : &found->second;
      }
      for (const TPayload::Metric& metric : payload.metrics()) {
        TResolvedMetric entry{&metric, metric.has_name() ? metric.name() : "", metric.datatype()};
        // A command may carry only an alias and no type. The last birth supplies the name for the
        // alias, and then the type for the name, so this order matters.
        if (device != nullptr && entry.Name.empty() && metric.has_alias()) {
          const auto found = device->ByAlias.find(metric.alias());
          if (found != device->ByAlias.end()) entry.Name = device->Metrics[found->second].Name;
        }
        if (device != nullptr && entry.DataType == 0 && !entry.Name.empty())
          if (const THostMetric* known = device->Find(entry.Name)) entry.DataType = known->DataType;
        resolved.push_back(entry);
      }
    } else {
      unresolved();
    }
    return tell();
  }

  switch (topic->Type) {
    case TMessageType::NBirth: {
      std::optional<std::uint64_t> bdSeq;
      for (const TPayload::Metric& metric : payload.metrics())
        if (metric.has_name() && metric.name() == "bdSeq" && metric.value_case() == TPayload::Metric::kLongValue)
          bdSeq = metric.long_value();
      node->BdSeq = bdSeq;
      node->Online = true;
      node->Since = payload.has_timestamp() ? payload.timestamp() : NowMilliseconds();
      node->Seq = payload.has_seq() ? static_cast<int>(payload.seq() % 256) : 0;
      // A new session: the devices of the one before are not born in it until their DBIRTH.
      for (auto& [id, device] : node->Devices) {
        device.Online = false;
        // Birth below raises FChangeCount by one, so the devices get the number that the birth
        // itself will carry: with the count at 41, both get 42.
        device.Touched = FChangeCount + 1;
      }
      Birth(*node, node->Own, payload, resolved);
      node->Changed = FChangeCount;
      tell();
      // The DBIRTHs that came first, in their order of seq after this birth.
      std::vector<std::pair<std::string, TPayload>> held;
      for (auto& [device, heldBytes] : node->HeldBirths) {
        TPayload birth;
        if (!birth.ParseFromString(heldBytes)) continue;
        // With the node born at 1000000, a birth stamped 990000 is kept and one of 989999 is
        // dropped. One without a timestamp is kept.
        if (birth.has_timestamp() && node->Since > birth.timestamp() + HeldBirthAgeMilliseconds) continue;
        held.emplace_back(device, std::move(birth));
      }
      node->HeldBirths.clear();
      // Sorted by distance from the NBIRTH's seq, since plain numbers fail at the wrap: after 254,
      // the births 0, 255 and 1 have distances 2, 1 and 3 and go 255, 0, 1.
      std::sort(held.begin(), held.end(), [node](const auto& left, const auto& right) {
        return (left.second.seq() + 256 - static_cast<std::uint64_t>(node->Seq)) % 256 <
               (right.second.seq() + 256 - static_cast<std::uint64_t>(node->Seq)) % 256;
      });
      for (const auto& [device, birth] : held) {
        TTopic deviceTopic = *topic;
        deviceTopic.Type = TMessageType::DBirth;
        deviceTopic.Device = device;
        std::vector<TResolvedMetric> deviceResolved;
        DeviceBirth(*node, deviceTopic, birth, deviceResolved);
        // Set without FollowSeq: gaps among the held births ask for nothing here, and the next
        // live message is compared with the last of them.
        if (birth.has_seq()) node->Seq = static_cast<int>(birth.seq() % 256);
        // The second telling of this birth: the first was when it arrived, while the node was
        // offline.
        if (OnMessage) OnMessage(deviceTopic, birth, deviceResolved);
      }
      return;
    }
    case TMessageType::NDeath: {
      std::optional<std::uint64_t> bdSeq;
      for (const TPayload::Metric& metric : payload.metrics())
        if (metric.has_name() && metric.name() == "bdSeq" && metric.value_case() == TPayload::Metric::kLongValue)
          bdSeq = metric.long_value();
      // Told before the checks, so a handler also sees deaths that change nothing.
      unresolved();
      tell();
      // The death of an older session (its will, delivered late) leaves the new one alone.
      if (node->Online && node->BdSeq && bdSeq && *bdSeq != *node->BdSeq) return;
      // A repeated death keeps the time of the first. A node whose Since is still 0 goes on and
      // gets the death's time.
      if (!node->Online && node->Since != 0) return;
      node->Online = false;
      node->Seq = -1;
      node->Since = payload.has_timestamp() ? payload.timestamp() : NowMilliseconds();
      node->Changed = node->Touched = ++FChangeCount;
      for (auto& [id, device] : node->Devices) {
        if (!device.Online) continue;
        device.Online = false;
        device.Since = node->Since;
        device.Changed = device.Touched = FChangeCount;
      }
      node->Own.Online = false;
      return;
    }
    case TMessageType::DBirth: {
      // The raw bytes are held, a later birth of the same device replacing the earlier; a further
      // device is held only while there are fewer than DevicesPerNode.
      if (!node->Online) {
        // Its node's NBIRTH may be on its way (a restart): the birth waits for it.
        if (node->HeldBirths.count(topic->Device) != 0 || node->HeldBirths.size() < FLimits.DevicesPerNode)
          node->HeldBirths[topic->Device] = bytes;
        AskRebirth(*node, "a DBIRTH of " + topic->Device + " before the node's NBIRTH", now);
        unresolved();
        return tell();
      }
      FollowSeq(*node, payload, now);
      DeviceBirth(*node, *topic, payload, resolved);
      return tell();
    }
    case TMessageType::NData:
    case TMessageType::DData:
    case TMessageType::DDeath: {
      if (!node->Online) {
        AskRebirth(*node, std::string("a ") + MessageTypeName(topic->Type) + " before the node's NBIRTH", now);
        unresolved();
        return tell();
      }
      FollowSeq(*node, payload, now);
      THostDevice* device = &node->Own;
      if (topic->Type != TMessageType::NData) {
        const auto found = node->Devices.find(topic->Device);
        device = found == node->Devices.end() ? nullptr : &found->second;
      }
      if (topic->Type == TMessageType::DDeath) {
        unresolved();
        if (device != nullptr && device->Online) {
          device->Online = false;
          device->Since = payload.has_timestamp() ? payload.timestamp() : NowMilliseconds();
          device->Changed = device->Touched = node->Touched = ++FChangeCount;
        }
        return tell();
      }
      if (device == nullptr || !device->Online) {
        AskRebirth(*node, "data of " + topic->Device + " before its DBIRTH", now);
        unresolved();
        return tell();
      }
      Data(*node, *device, payload, resolved, now);
      return tell();
    }
    default: unresolved(); return tell();
  }
}

std::string StatePayload(bool online, std::uint64_t timestamp) {
  nlohmann::ordered_json state;
  state["online"] = online;
  state["timestamp"] = timestamp;
  return state.dump();
}

// The identifiers are checked before a client is made, because they become parts of topics, where
// a '#' would act as a wildcard. Either may be empty: no group means all groups, no host means no
// STATE.
Platform::TResult<std::unique_ptr<THostSession>> THostSession::Create(const THostOptions& options,
                                                                     const std::string& clientId) {
  if (!options.Group.empty()) KM_TRY(CheckIdentifier("--group", options.Group));
  if (!options.HostId.empty()) KM_TRY(CheckIdentifier("--host-id", options.HostId));
  std::unique_ptr<TMqttClient> client = KM_TRY(TMqttClient::Create(clientId, options.Broker));
  return std::unique_ptr<THostSession>(new THostSession(options, std::move(client)));
}

THostSession::THostSession(const THostOptions& options, std::unique_ptr<TMqttClient> client)
    : FOptions(options), FClient(std::move(client)), FHost(options.Limits, options.RebirthInterval) {
  // The handlers hold this pointer, so the session must stay at its address for as long as the
  // client and the host may call them.
  FClient->OnConnected = [this] { Connected(); };
  FClient->OnRefused = [this](int code, const std::string& reason) {
    FConnecting = false;
    // A bad login or a refused client stays refused; anything else may pass.
    if (code == 4 || code == 5) {
      Log("the broker at " + FOptions.Broker.Url + " refused the connection: " + reason);
      FRefusedForGood = true;
    } else if (!FOutageLogged) {
      Log("the broker at " + FOptions.Broker.Url + " refused the connection: " + reason + "; trying again");
      FOutageLogged = true;
    }
  };
  FClient->OnDisconnected = [this](const std::string& reason) { Lost(reason); };
  FClient->OnPublished = [this](int messageId) {
    if (messageId == FStateMessageId) FStateDelivered = true;
  };
  FClient->OnMessage = [this](const std::string& topic, const std::string& payload) {
    // Declared outside the condition so that the lock lasts to the end of the handler. What is
    // called from here runs under it; a callback that takes the same mutex again would block
    // itself.
    std::unique_lock<std::mutex> guard;
    if (FStateLock != nullptr) guard = std::unique_lock<std::mutex>(*FStateLock);
    if (OnRaw) OnRaw(topic, payload);
    // Our own STATE: another client (or the broker, for a session of ours before) says we
    // are offline while we are not; the STATE is published again.
    if (!FOptions.HostId.empty() && topic == StateTopic(FOptions.HostId)) {
      const nlohmann::json state = nlohmann::json::parse(payload, nullptr, false);
      // While stopping, our own offline STATE can come back through the subscription and must not
      // be answered.
      if (!FStopping && state.is_object() && state.contains("online") && state["online"] == false) PublishState();
      return;
    }
    FHost.Message(topic, payload);
    if (OnRead) OnRead(topic);
  };
  FHost.OnRebirth = [this](const std::string& group, const std::string& node, const std::string& reason) {
    TPayload payload;
    // Set before AddMetric, which copies it.
    payload.set_timestamp(NowMilliseconds());
    AddMetric(payload, "Node Control/Rebirth", Boolean)->set_boolean_value(true);
    Log("asked " + group + "/" + node + " for its births (" + reason + ")");
    if (Platform::TStatus status = Command(group, node, "", payload); !status) Log(status.Error().Message);
  };
  FHost.OnNotice = [this](const std::string& text) { Log(text); };
}

THostSession::~THostSession() = default;

bool THostSession::Connected() const { return FClient->Connected(); }

// The will travels in the connect packet, so it must be set before Connect, and anew for each
// attempt's timestamp. A failed start schedules the next one; a started one is only under way
// until Connected, the refusal handler, Lost or the deadline in Step ends it.
void THostSession::StartConnection() {
  if (!FOptions.HostId.empty()) {
    // The will is the offline STATE with the timestamp that the online STATE of this session
    // carries too, so that a reader can tell which session it ends.
    FStateTimestamp = NowMilliseconds();
    const std::string topic = StateTopic(FOptions.HostId);
    if (Platform::TStatus status = FClient->SetWill(topic, StatePayload(false, FStateTimestamp), 1, true); !status)
      Log(status.Error().Message);
  }
  if (Platform::TStatus status = FClient->Connect(KeepAliveSeconds); !status) {
    if (TlsFailedForGood()) return;
    if (!FOutageLogged) {
      Log("no broker at " + FOptions.Broker.Url + " (" + status.Error().Message + "); trying again with a growing delay");
      FOutageLogged = true;
    }
    // The delay is used first and doubled after: once a connection has reset it, 250 ms, 500, 1000
    // and so on to 8000, then 10 s, as 16000 is over the limit.
    FNextAttempt = TClock::now() + FRetryDelay;
    FRetryDelay = std::min<std::chrono::milliseconds>(FRetryDelay * 2, LongestRetryDelay);
    return;
  }
  FConnecting = true;
  FSocketOpen = true;
  FConnectDeadline = TClock::now() + ConnectTimeout;
}

void THostSession::Connected() {
  FConnecting = false;
  FRetryDelay = FirstRetryDelay;
  FOutageLogged = false;
  // "spBv1.0/#" for all groups, "spBv1.0/G/#" for one. The second does not cover the STATE topics,
  // so the host's own is subscribed apart.
  const std::string pattern = std::string(Namespace) + "/" + (FOptions.Group.empty() ? "#" : FOptions.Group + "/#");
  // A primary host subscribes to its own STATE before it publishes it.
  if (!FOptions.HostId.empty()) {
    if (Platform::TStatus status = FClient->Subscribe(StateTopic(FOptions.HostId), 1); !status)
      Log(status.Error().Message);
  }
  if (Platform::TStatus status = FClient->Subscribe(pattern, 1); !status) Log(status.Error().Message);
  if (!FOptions.HostId.empty()) PublishState();
  Log("connected to " + FOptions.Broker.Url + ", subscribed to " + pattern +
      (FOptions.HostId.empty() ? "" : ", primary host " + FOptions.HostId));
  FWasUp = true;
  if (OnBroker) OnBroker(true, "");
}

// A TLS handshake that failed on a certificate does no better when tried again: the session
// is refused for good, as by a refused login.
bool THostSession::TlsFailedForGood() {
  if (FClient->TlsFailure().empty()) return false;
  Log("no TLS connection to " + FOptions.Broker.Url + ": " + FClient->TlsFailure());
  FRefusedForGood = true;
  return true;
}

// Uses the timestamp from StartConnection and not a fresh one, also when it answers an offline
// STATE, so that it matches the will the broker holds.
void THostSession::PublishState() {
  const std::string topic = StateTopic(FOptions.HostId);
  if (Platform::TStatus status = FClient->Publish(topic, StatePayload(true, FStateTimestamp), 1, nullptr, true);
      !status)
    Log(status.Error().Message);
}

void THostSession::Lost(const std::string& reason) {
  // Read before FWasUp is cleared: OnBroker hears of a loss only after it was told of a
  // connection, not for each failed attempt.
  const bool wasUp = FWasUp;
  FConnecting = false;
  FSocketOpen = false;
  FWasUp = false;
  if (FRefusedForGood || FStopping || TlsFailedForGood()) return;
  if (!FOutageLogged) {
    Log((wasUp ? "lost the broker at " : "no broker at ") + FOptions.Broker.Url + " (" + reason +
        "); trying again with a growing delay");
    FOutageLogged = true;
  }
  FNextAttempt = TClock::now() + FRetryDelay;
  FRetryDelay = std::min<std::chrono::milliseconds>(FRetryDelay * 2, LongestRetryDelay);
  if (wasUp && OnBroker) OnBroker(false, reason);
}

// One turn of the session, for a caller that repeats it. timeoutMilliseconds must not be negative,
// as std::clamp needs its upper bound at or above 0.
void THostSession::Step(int timeoutMilliseconds) {
  const TClock::time_point now = TClock::now();
  if (FConnecting && now >= FConnectDeadline) {
    FClient->Abandon();
    FSocketOpen = false;
    Lost("no answer to the connection within 10 s");
  }
  if (!FSocketOpen && !FRefusedForGood && TClock::now() >= FNextAttempt) StartConnection();
  if (FSocketOpen) {
    if (!FClient->Loop(timeoutMilliseconds)) FSocketOpen = false;
    return;
  }
  // Not connected: wait for the next attempt, at most the time given.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(FNextAttempt - TClock::now()).count();
  const long long sleep = std::clamp<long long>(wait, 0, timeoutMilliseconds);
  if (sleep > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
}

// An orderly disconnect makes the broker drop the will, so the offline STATE is published here and
// given up to 2 s to be acknowledged before the disconnect. FStopping is set first, so that
// neither the returning STATE nor the loss of the connection is acted on.
void THostSession::Stop() {
  FStopping = true;
  if (!FClient->Connected()) return;
  if (!FOptions.HostId.empty()) {
    FStateDelivered = false;
    const std::string topic = StateTopic(FOptions.HostId);
    if (Platform::TStatus status =
            FClient->Publish(topic, StatePayload(false, FStateTimestamp), 1, &FStateMessageId, true);
        !status) {
      Log(status.Error().Message);
      // Nothing was sent, so there is nothing to wait for.
      FStateDelivered = true;
    }
    const TClock::time_point deadline = TClock::now() + std::chrono::seconds(2);
    while (!FStateDelivered && FClient->Connected() && TClock::now() < deadline) (void)FClient->Loop(50);
  }
  FClient->DisconnectAndWait();
}

// A command is not kept for later: without a connection it fails at once. An empty device makes it
// an NCMD, any other a DCMD.
Platform::TStatus THostSession::Command(const std::string& group, const std::string& node, const std::string& device,
                                        const TPayload& payload) {
  if (!FClient->Connected())
    return Platform::TError(Platform::TErrorKind::NotFound,
                            "no connection to the broker at " + FOptions.Broker.Url + ": the command was not sent");
  const TMessageType type = device.empty() ? TMessageType::NCmd : TMessageType::DCmd;
  return FClient->Publish(TopicText(type, group, node, device), payload.SerializeAsString(), 0);
}

}  // namespace Tool::Bridge
