// SparkplugHost.h - a Sparkplug B host application.
// What the edge nodes on a broker are (births, aliases, seq, deaths, values, history), and its session with
// the broker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "MqttClient.h"
#include "Sparkplug.h"
#include "platform/base/Result.h"

namespace Tool::Bridge {

// What one host remembers at most. Each limit is said once when it is first reached; what is
// beyond it is refused (a new node, device or metric) or the oldest is dropped (history).
struct THostLimits {
  std::size_t Nodes = 1000;
  std::size_t DevicesPerNode = 64;
  std::size_t MetricsPerNode = 4096;  // the node's own and all its devices' together
  std::size_t HistoryPerMetric = 64;  // samples of a number, the oldest dropped
  std::size_t PayloadBytes = 1024 * 1024;  // a larger message is refused unread
};

// A metric's value as the Sparkplug data type table gives it: the integer types exactly
// (signed ones from their two's complement), Float and Double as double, Boolean, the string
// types as text, DateTime as milliseconds (unsigned). Null for is_null, no value, or a type
// that is not shown (arrays, DataSet, Template, Bytes, File).
using TMetricValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

// Reads `metric`'s value as `dataType` says (the birth's type: data messages carry none).
TMetricValue DecodeMetricValue(const sparkplug_b::Payload::Metric& metric, std::uint32_t dataType);
// The value as a number for a chart (Boolean as 0 and 1); none for text and null.
std::optional<double> NumberOf(const TMetricValue& value);

struct TSample {
  std::uint64_t Timestamp = 0;  // milliseconds since the epoch, the metric's or its message's
  double Value = 0.0;
};

// A bounded history: the newest `limit` samples in time order.
class THistory {
public:
  void Add(TSample sample, std::size_t limit);
  std::size_t Size() const { return FSamples.size(); }
  // In time order, oldest first.
  std::vector<TSample> Samples() const;

private:
  std::vector<TSample> FSamples;  // a ring once full
  std::size_t FStart = 0;
  std::uint64_t FNewest = 0;      // the newest sample's timestamp, read without its slot
};

struct THostMetric {
  std::string Name;
  std::uint64_t Alias = 0;
  bool HasAlias = false;
  std::uint32_t DataType = 0;
  TMetricValue Value;
  std::uint64_t Timestamp = 0;  // of the live value
  std::uint64_t Changed = 0;    // the host's change count when the value or history last changed
  THistory History;
};

// A node's own metrics (an empty Id) or one device's.
struct THostDevice {
  std::string Id;
  bool Online = false;
  std::uint64_t Since = 0;    // milliseconds since the epoch of the last birth or death
  std::uint64_t Changed = 0;  // the host's change count when it was born or died
  std::uint64_t Touched = 0;  // the host's change count when anything of it last changed
  std::vector<THostMetric> Metrics;
  std::unordered_map<std::uint64_t, std::size_t> ByAlias;
  // Most nodes number a device's aliases on from its first metric's: that alias's index is
  // tried before ByAlias.
  std::uint64_t FirstAlias = 0;
  std::unordered_map<std::string, std::size_t> ByName;
  const THostMetric* Find(std::string_view name) const;
  THostMetric* FindAlias(std::uint64_t alias);
};

struct THostNode {
  std::string Group;
  std::string Id;
  bool Online = false;
  std::uint64_t Since = 0;             // of the last birth or death, milliseconds since the epoch
  std::optional<std::uint64_t> BdSeq;  // of the NBIRTH in force
  int Seq = -1;                        // of the last message; -1 before a birth
  std::uint64_t Changed = 0;           // the host's change count when it was born or died
  std::uint64_t Touched = 0;           // ... when anything of it or its devices last changed
  THostDevice Own;                     // the node's own metrics
  std::map<std::string, THostDevice> Devices;
  std::size_t MetricCount = 0;         // Own's and the devices' together
  // DBIRTHs that came while the node was not born, applied when its NBIRTH comes.
  std::map<std::string, std::string> HeldBirths;
  std::chrono::steady_clock::time_point NextRebirth{};
  std::uint64_t RebirthsAsked = 0;
};

// What a host makes of one message, for a caller that shows it: each metric with its name and
// data type as the births give them.
struct TResolvedMetric {
  const sparkplug_b::Payload::Metric* Metric = nullptr;
  std::string Name;  // empty when no birth named it
  std::uint32_t DataType = 0;
};

// The state of every node and device that the host has heard of. Not thread-safe: one thread
// hands it messages and reads it, or a lock guards both.
class THost {
public:
  explicit THost(THostLimits limits = {}, std::chrono::milliseconds rebirthInterval = std::chrono::seconds(3));

  // One message from the broker, as its topic and payload came. `now` paces the rebirth requests.
  void Message(std::string_view topic, const std::string& bytes,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // Nodes by "GROUP/NODE".
  const std::map<std::string, THostNode>& Nodes() const { return FNodes; }
  const THostNode* FindNode(const std::string& group, const std::string& node) const;
  // Counts every change of a value, a history, a birth or a death; a reader that remembers it
  // asks for what changed after it.
  std::uint64_t ChangeCount() const { return FChangeCount; }
  const THostLimits& Limits() const { return FLimits; }

  // Asked for a node that needs to send its births again (a seq gap, data before its birth, an
  // unknown alias), at most once per rebirth interval per node. The reason is for a log.
  std::function<void(const std::string& group, const std::string& node, const std::string& reason)> OnRebirth;
  // Each message that was read, with its metrics resolved (before the host's state changes for
  // a death, after it for a birth).
  std::function<void(const TTopic& topic, const sparkplug_b::Payload& payload,
                     const std::vector<TResolvedMetric>& metrics)>
      OnMessage;
  // Things a person should know, once each: limits reached, refused messages.
  std::function<void(const std::string& text)> OnNotice;

private:
  THostNode* NodeFor(const TTopic& topic, bool create);
  void AskRebirth(THostNode& node, const std::string& reason, std::chrono::steady_clock::time_point now);
  void Birth(THostNode& node, THostDevice& device, const sparkplug_b::Payload& payload, std::vector<TResolvedMetric>& resolved);
  void Data(THostNode& node, THostDevice& device, const sparkplug_b::Payload& payload,
            std::vector<TResolvedMetric>& resolved, std::chrono::steady_clock::time_point now);
  void DeviceBirth(THostNode& node, const TTopic& topic, const sparkplug_b::Payload& payload,
                   std::vector<TResolvedMetric>& resolved);
  void FollowSeq(THostNode& node, const sparkplug_b::Payload& payload, std::chrono::steady_clock::time_point now);
  void Notice(const std::string& key, const std::string& text);

  THostLimits FLimits;
  std::chrono::milliseconds FRebirthInterval;
  std::map<std::string, THostNode> FNodes;
  std::string FKeyBuffer;
  sparkplug_b::Payload FPayload;
  std::uint64_t FChangeCount = 0;
  std::vector<std::string> FNoticed;  // the keys of notices given once
};

// How a host reaches the broker and what it is on it.
struct THostOptions {
  TBrokerOptions Broker;
  std::string Group;   // empty: every group
  std::string HostId;  // not empty: a primary host, whose STATE is spBv1.0/STATE/HOSTID
  THostLimits Limits;
  std::chrono::milliseconds RebirthInterval = std::chrono::seconds(3);
};

// The STATE payload of a host: {"online": true, "timestamp": ...}.
std::string StatePayload(bool online, std::uint64_t timestamp);

// A host's session with the broker: connects with a growing delay (250 ms to 10 s) and says so
// once per outage, subscribes, asks nodes for rebirths by NCMD, and as a primary host publishes
// its STATE (retained, QoS 1) with the offline STATE as its will. Driven by Step from the
// caller's thread.
class THostSession {
public:
  static Platform::TResult<std::unique_ptr<THostSession>> Create(const THostOptions& options,
                                                                 const std::string& clientId);
  ~THostSession();
  THostSession(const THostSession&) = delete;
  THostSession& operator=(const THostSession&) = delete;

  THost& Host() { return FHost; }
  const THost& Host() const { return FHost; }
  bool Connected() const;
  // Set when the broker refused the login or the client for good: the caller should end.
  bool Refused() const { return FRefusedForGood; }

  // Connects when it is time, waits up to `timeoutMilliseconds` for the network and handles
  // what came (the host's handlers run here).
  void Step(int timeoutMilliseconds);
  // The offline STATE of a primary host (waited for at most 2 s), then DISCONNECT.
  void Stop();

  // Sends a command to a node (an empty device) or device: NCMD or DCMD, QoS 0.
  Platform::TStatus Command(const std::string& group, const std::string& node, const std::string& device,
                            const sparkplug_b::Payload& payload);

  std::function<void(const std::string& text)> OnLog;
  // The broker accepted the session (true) or it ended (false, with why).
  std::function<void(bool up, const std::string& reason)> OnBroker;
  // Every message, before the host reads it and after, with the lock below held.
  std::function<void(const std::string& topic, const std::string& payload)> OnRaw;
  std::function<void(const std::string& topic)> OnRead;
  // Held while the host reads a message, for a caller that reads the host from another thread.
  void SetLock(std::mutex* lock) { FStateLock = lock; }

private:
  bool TlsFailedForGood();
  THostSession(const THostOptions& options, std::unique_ptr<TMqttClient> client);
  void StartConnection();
  void Connected();
  void Lost(const std::string& reason);
  void Log(const std::string& text) {
    if (OnLog) OnLog(text);
  }
  void PublishState();

  THostOptions FOptions;
  std::unique_ptr<TMqttClient> FClient;
  THost FHost;
  std::mutex* FStateLock = nullptr;
  bool FConnecting = false;
  bool FSocketOpen = false;
  bool FRefusedForGood = false;
  bool FOutageLogged = false;
  bool FWasUp = false;
  bool FStopping = false;  // a loss of the broker is ours, not news
  std::uint64_t FStateTimestamp = 0;  // of this session's STATE, its will's too
  int FStateMessageId = -1;
  bool FStateDelivered = false;
  std::chrono::milliseconds FRetryDelay{250};
  std::chrono::steady_clock::time_point FNextAttempt{};
  std::chrono::steady_clock::time_point FConnectDeadline{};
};

}  // namespace Tool::Bridge
