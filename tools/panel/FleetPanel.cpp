// FleetPanel.cpp - the fleet's state as the page draws it, the events it tells.
// And the writes it sends as DCMD.
#include "FleetPanel.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace Tool::Panel {

using Platform::TError;
using Platform::TErrorKind;
using TJson = nlohmann::ordered_json;
using TPayload = sparkplug_b::Payload;

namespace {

// Event() keeps this many of the newest events, so State and Changes never list more, however far
// behind the asker is.
constexpr std::size_t EventLimit = 50;
// The network thread's longest wait: a queued write is sent at most this late.
constexpr int NetworkWaitMilliseconds = 20;

// Turns a metric's variant into plain JSON. A metric without a value gives null, and so does a NaN
// or an infinity, which JSON numbers cannot express.
TJson ValueJson(const Tool::Bridge::TMetricValue& value) {
  return std::visit(
      [](const auto& held) -> TJson {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
          return std::isfinite(held) ? TJson(held) : TJson(nullptr);
        } else {
          return TJson(held);
        }
      },
      value);
}

// A metric the node does not have gives null, so the caller's key is present either way.
TJson NamedValue(const Tool::Bridge::THostDevice& device, const char* name) {
  const Tool::Bridge::THostMetric* metric = device.Find(name);
  return metric != nullptr ? ValueJson(metric->Value) : TJson(nullptr);
}

// The metrics of one node or card. All of them (`full`): {"NAME": [value, timestamp], ...}, and
// the histories of the numbers that have more than one sample. Those changed after `since`:
// {"NAME": value, ...} and "Time", the newest of their timestamps (a node sends the values of
// one moment in one message), so that the page's many changes a second stay small.
void MetricsJson(const Tool::Bridge::THostDevice& device, std::uint64_t since, bool full, TJson& out) {
  TJson values = TJson::object();
  TJson history = TJson::object();
  // The names of one device are unique (THost keeps the first of a birth's duplicates): each is
  // appended without the look-up that operator[] makes through the names before it.
  auto& entries = values.get_ref<TJson::object_t&>();
  entries.reserve(full ? device.Metrics.size() : 32);
  std::uint64_t newest = 0;
  for (const Tool::Bridge::THostMetric& metric : device.Metrics) {
    // A metric whose Changed equals `since` was part of what the asker already has: with since
    // 120, a change numbered 120 is skipped and 121 is sent.
    if (!full && metric.Changed <= since) continue;
    if (metric.Name == "bdSeq") continue;
    if (!full) {
      entries.emplace_back(metric.Name, ValueJson(metric.Value));
      newest = std::max(newest, metric.Timestamp);
      continue;
    }
    entries.emplace_back(metric.Name, TJson::array({ValueJson(metric.Value), metric.Timestamp}));
    if (metric.History.Size() > 1) {
      TJson samples = TJson::array();
      for (const Tool::Bridge::TSample& sample : metric.History.Samples())
        samples.push_back(TJson::array({sample.Timestamp, sample.Value}));
      history[metric.Name] = std::move(samples);
    }
  }
  out["Values"] = std::move(values);
  if (full) out["History"] = std::move(history);
  // Stays 0 when no metric passed the test above, as when only the device's online state changed.
  if (!full) out["Time"] = newest;
}

// Accepts the two named switches and channel names of exactly five characters. "AO/07" gives
// channel 7 and sets `analog`; "DO/15" passes with `analog` false; "AO/7" fails on its length and
// "AO/16" on its channel. `analog` is cleared first, so it is defined on each return.
bool WritableMetric(const std::string& metric, bool& analog) {
  analog = false;
  if (metric == "Active" || metric == "Counters/Reset") return true;
  if (metric.size() != 5 || metric[2] != '/' || !std::isdigit(static_cast<unsigned char>(metric[3])) ||
      !std::isdigit(static_cast<unsigned char>(metric[4])))
    return false;
  const int channel = (metric[3] - '0') * 10 + (metric[4] - '0');
  if (channel >= TFleetPanel::ChannelCount) return false;
  // An assignment, not a comparison: it sets the out parameter and returns true.
  if (metric.compare(0, 2, "AO") == 0) return analog = true;
  return metric.compare(0, 2, "DO") == 0;
}

}  // namespace

Platform::TResult<std::unique_ptr<TFleetPanel>> TFleetPanel::Start(const TFleetOptions& options) {
  std::unique_ptr<TFleetPanel> panel(new TFleetPanel(options));
  // An MQTT broker disconnects a client when another connects with the same client ID. Without a
  // host ID the process ID keeps several serves on one machine apart; with one, the client ID is
  // the same at each start.
  const std::string clientId = options.Host.HostId.empty() ? "dravik-serve-" + std::to_string(::getpid())
                                                           : "dravik-host-" + options.Host.HostId;
  panel->FSession = KM_TRY(Tool::Bridge::THostSession::Create(options.Host, clientId));
  Tool::Bridge::THostSession& session = *panel->FSession;
  // The callbacks and the thread keep this raw pointer. It stays valid when the unique_ptr is
  // moved to the caller, since the panel itself does not move.
  TFleetPanel* self = panel.get();
  // The session shares the panel's mutex, so the host model and the panel's events are guarded by
  // one lock, and State and Changes see both at one moment.
  session.SetLock(&self->FLock);
  session.OnLog = [](const std::string& text) { std::fprintf(stderr, "dravik serve: %s\n", text.c_str()); };
  // This callback takes FLock itself, while OnRead and OnNotice call Event without taking it. The
  // session must therefore call this one with the lock free and those two with it held: std::mutex
  // is not recursive.
  session.OnBroker = [self](bool up, const std::string& reason) {
    std::lock_guard<std::mutex> guard(self->FLock);
    self->FConnected = up;
    self->FBrokerSince = Tool::Bridge::NowMilliseconds();
    self->Event("broker", up ? "the broker " + self->FOptions.Host.Broker.Url + " is there"
                             : "the broker " + self->FOptions.Host.Broker.Url + " went away (" + reason + ")");
  };
  // Births and deaths as events: each node's and card's state before a message is compared
  // with the state after it (the lock is held across both).
  struct TBefore {
    bool Known = false;
    bool Online = false;
    std::map<std::string, bool> Cards;
  };
  // Shared by OnRaw, which fills it, and OnRead, which compares with it; both lambdas outlive this
  // function, so a local would not do.
  auto before = std::make_shared<TBefore>();
  auto lifeMessage = [](const std::string& topic) {
    return topic.find("/NBIRTH/") != std::string::npos || topic.find("/NDEATH/") != std::string::npos ||
           topic.find("/DBIRTH/") != std::string::npos || topic.find("/DDEATH/") != std::string::npos;
  };
  session.OnRaw = [self, before, lifeMessage](const std::string& topic, const std::string&) {
    if (!lifeMessage(topic)) return;
    *before = TBefore{};
    Platform::TResult<Tool::Bridge::TTopic> parsed = Tool::Bridge::ParseTopic(topic);
    if (!parsed) return;
    const Tool::Bridge::THostNode* node = self->FSession->Host().FindNode(parsed->Group, parsed->Node);
    if (node == nullptr) return;
    // Reached only for a node the host already knew. On each earlier return the snapshot stays at
    // its reset state, so OnRead never compares with what a former message left.
    before->Known = true;
    before->Online = node->Online;
    for (const auto& [id, device] : node->Devices) before->Cards[id] = device.Online;
  };
  session.OnRead = [self, before, lifeMessage](const std::string& topic) {
    if (!lifeMessage(topic)) return;
    Platform::TResult<Tool::Bridge::TTopic> parsed = Tool::Bridge::ParseTopic(topic);
    if (!parsed) return;
    const Tool::Bridge::THostNode* node = self->FSession->Host().FindNode(parsed->Group, parsed->Node);
    if (node == nullptr) return;
    const std::string name = node->Group + "/" + node->Id;
    // A node's first birth is news, and so is a change of its online state. A rebirth of a node
    // that was online throughout tells nothing, and neither does a node first seen offline.
    if (node->Online != before->Online || !before->Known) {
      if (node->Online)
        self->Event("node", name + " is online (bdSeq " + (node->BdSeq ? std::to_string(*node->BdSeq) : "?") + ")");
      else if (before->Known && before->Online)
        self->Event("node", name + " died");
    }
    for (const auto& [id, device] : node->Devices) {
      const auto was = before->Cards.find(id);
      // A card missing from the snapshot counts as offline before.
      const bool wasOnline = was != before->Cards.end() && was->second;
      // A rebirth of a live node takes its cards offline until their DBIRTH: no news.
      const std::string card = name + "/" + id;
      if (wasOnline && !device.Online && parsed->Type != Tool::Bridge::TMessageType::NBirth) {
        self->Event("card", card + (node->Online ? " died" : " died with its node"));
        // Only cards reported dead are remembered here, and "is back" below needs that entry. A
        // card's first birth is therefore silent, as is its return after a rebirth of its node;
        // erase removes the entry, so one death gives one "is back".
        self->FDeadCards.insert(card);
      } else if (!wasOnline && device.Online && self->FDeadCards.erase(card) != 0) {
        self->Event("card", card + " is back");
      }
    }
  };
  session.Host().OnNotice = [self](const std::string& text) {
    std::fprintf(stderr, "dravik serve: %s\n", text.c_str());
    self->Event("limit", text);
  };
  // Started last, since Run steps the session at once and the callbacks may then be called from
  // the new thread.
  panel->FThread = std::thread([self] { self->Run(); });
  return panel;
}

TFleetPanel::TFleetPanel(const TFleetOptions& options) : FOptions(options) {}

// Run leaves its loop after the step in progress and stops the session before join returns, so the
// members outlive their use by the thread. If Start failed before making the thread, there is
// nothing to join.
TFleetPanel::~TFleetPanel() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
}

// The network thread's whole life: Step, Command and Stop are called here and nowhere else in the
// panel, and Write only queues. A refused login ends the loop for good, with no further attempt.
void TFleetPanel::Run() {
  while (!FStop && !FSession->Refused()) {
    FSession->Step(NetworkWaitMilliseconds);
    std::deque<std::pair<Tool::Bridge::TTopic, TPayload>> writes;
    {
      std::lock_guard<std::mutex> guard(FLock);
      // Takes the whole queue in one swap, so the lock is not held by this function while the
      // writes are sent, and Write can queue more meanwhile.
      writes.swap(FWrites);
    }
    for (const auto& [topic, payload] : writes) {
      // A write that fails is logged and not queued again; the rest of the batch is still tried.
      if (Platform::TStatus status = FSession->Command(topic.Group, topic.Node, topic.Device, payload); !status)
        std::fprintf(stderr, "dravik serve: %s\n", status.Error().Message.c_str());
    }
  }
  if (FSession->Refused()) {
    std::lock_guard<std::mutex> guard(FLock);
    Event("broker", "the broker " + FOptions.Host.Broker.Url + " refused the login; serve goes on without it");
  }
  FSession->Stop();
}

// With the lock held.
void TFleetPanel::Event(const std::string& kind, const std::string& text) {
  // The counter is raised before the event is stored, so FEventChange equals the Id of the newest
  // event, and an asker that hands it back to Changes gets only later ones.
  FEvents.push_back({++FEventChange, Tool::Bridge::NowMilliseconds(), kind, text});
  while (FEvents.size() > EventLimit) FEvents.pop_front();
}

// Counts changes of the host model only; events have their own counter.
std::uint64_t TFleetPanel::ChangeCount() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FSession->Host().ChangeCount();
}

// Call with FLock held: `node` refers into the model that the network thread changes. The
// identity, online state and counts are written even for a partial answer; metrics and cards are
// filtered by `since`.
TJson TFleetPanel::NodeJson(const Tool::Bridge::THostNode& node, std::uint64_t since, bool full) const {
  TJson out;
  out["Key"] = node.Group + "/" + node.Id;
  out["Group"] = node.Group;
  out["Node"] = node.Id;
  out["Online"] = node.Online;
  out["Since"] = node.Since;
  out["BdSeq"] = node.BdSeq ? TJson(*node.BdSeq) : TJson(nullptr);
  out["Rebirths"] = node.RebirthsAsked;
  // The node's own metrics only when they changed: most changes are the cards'.
  if (full || node.Own.Touched > since) {
    out["Version"] = NamedValue(node.Own, "Properties/Version");
    out["Route"] = NamedValue(node.Own, "Properties/Route");
    out["Fscan"] = NamedValue(node.Own, "Properties/Fscan");
    out["State"] = NamedValue(node.Own, "Properties/State");
    out["RunFlag"] = NamedValue(node.Own, "Properties/RunFlag");
  }
  TJson cards = TJson::array();
  for (const auto& [id, device] : node.Devices) {
    // A card left out of a partial answer is unchanged, not gone.
    if (!full && device.Touched <= since) continue;
    TJson card;
    card["Device"] = id;
    card["Online"] = device.Online;
    card["Since"] = device.Since;
    MetricsJson(device, since, full, card);
    cards.push_back(std::move(card));
  }
  out["Cards"] = std::move(cards);
  return out;
}

// One lock covers the counters, the events and the nodes, so Changes called with the Change and
// EventChange given here continues exactly from this state.
TJson TFleetPanel::State() const {
  std::lock_guard<std::mutex> guard(FLock);
  const Tool::Bridge::THost& host = FSession->Host();
  TJson state;
  TJson& fleet = state["Fleet"];
  fleet["Broker"] = FOptions.Host.Broker.Url;
  fleet["Connected"] = FConnected;
  fleet["Since"] = FBrokerSince;
  fleet["Group"] = FOptions.Host.Group.empty() ? TJson(nullptr) : TJson(FOptions.Host.Group);
  fleet["HostId"] = FOptions.Host.HostId.empty() ? TJson(nullptr) : TJson(FOptions.Host.HostId);
  fleet["AllowWrites"] = FOptions.AllowWrites;
  fleet["Change"] = host.ChangeCount();
  fleet["EventChange"] = FEventChange;
  TJson events = TJson::array();
  for (const TEvent& event : FEvents)
    events.push_back({{"Id", event.Change}, {"Time", event.Time}, {"Kind", event.Kind}, {"Text", event.Text}});
  fleet["Events"] = std::move(events);
  TJson nodes = TJson::array();
  // With `full` set the `since` tests are bypassed, so the 0 selects nothing.
  for (const auto& [key, node] : host.Nodes()) nodes.push_back(NodeJson(node, 0, true));
  state["Nodes"] = std::move(nodes);
  return state;
}

TJson TFleetPanel::Changes(std::uint64_t since, std::uint64_t sinceEvent) const {
  std::lock_guard<std::mutex> guard(FLock);
  const Tool::Bridge::THost& host = FSession->Host();
  // Null means nothing new on either counter. One of them is enough for an answer: at since 40 and
  // sinceEvent 7, an eighth event alone gives that event and an empty node list.
  if (host.ChangeCount() <= since && FEventChange <= sinceEvent) return nullptr;
  TJson changes;
  TJson& fleet = changes["Fleet"];
  fleet["Connected"] = FConnected;
  fleet["Since"] = FBrokerSince;
  // The `since` of the request, so that the receiver can tell which state these changes build on.
  fleet["Base"] = since;
  fleet["Change"] = host.ChangeCount();
  fleet["EventChange"] = FEventChange;
  TJson events = TJson::array();
  for (const TEvent& event : FEvents)
    if (event.Change > sinceEvent)
      events.push_back({{"Id", event.Change}, {"Time", event.Time}, {"Kind", event.Kind}, {"Text", event.Text}});
  fleet["Events"] = std::move(events);
  TJson nodes = TJson::array();
  for (const auto& [key, node] : host.Nodes()) {
    if (node.Touched <= since) continue;
    nodes.push_back(NodeJson(node, since, false));
  }
  changes["Nodes"] = std::move(nodes);
  return changes;
}

// Checks what needs no lock first (permission, name, value), then the target under the lock, and
// queues the command for Run. Success means queued: a later failure to send appears only in the
// log.
Platform::TStatus TFleetPanel::Write(const std::string& group, const std::string& node, const std::string& device,
                                     const std::string& metric, const nlohmann::json& value) {
  if (!FOptions.AllowWrites)
    return TError(TErrorKind::Refused, "writes are off: start dravik serve with --allow-writes to send DCMD");
  bool analog = false;
  if (!WritableMetric(metric, analog))
    return TError(TErrorKind::Invalid, "'" + Tool::Bridge::Printable(metric, 40) +
                                           "' cannot be written: AO/00 to AO/15, DO/00 to DO/15, Active or "
                                           "Counters/Reset");
  TPayload payload;
  payload.set_timestamp(Tool::Bridge::NowMilliseconds());
  TPayload::Metric* out = payload.add_metrics();
  out->set_timestamp(payload.timestamp());
  if (analog) {
    // The type is tested first because get<double> throws on a value that is not a number, such as
    // a string.
    if (!value.is_number() || !std::isfinite(value.get<double>()))
      return TError(TErrorKind::Invalid, "'value' of " + metric + " must be a finite number of volts");
    out->set_double_value(value.get<double>());
  } else {
    // Strict: 1 or "true" is refused for DO, Active and Counters/Reset.
    if (!value.is_boolean()) return TError(TErrorKind::Invalid, "'value' of " + metric + " must be true or false");
    out->set_boolean_value(value.get<bool>());
  }
  // Held to the end, since `found`, `card` and `known` point into the model, and a death arriving
  // between the checks and the queueing would undo them.
  std::lock_guard<std::mutex> guard(FLock);
  if (!FConnected) return TError(TErrorKind::NotFound, "no connection to the broker: nothing was sent");
  const Tool::Bridge::THostNode* found = FSession->Host().FindNode(group, node);
  if (found == nullptr) return TError(TErrorKind::NotFound, "no node " + group + "/" + node + " on the broker");
  if (!found->Online) return TError(TErrorKind::NotFound, "the node " + group + "/" + node + " is offline");
  const auto card = found->Devices.find(device);
  if (card == found->Devices.end() || !card->second.Online)
    return TError(TErrorKind::NotFound, "no card " + device + " online on " + group + "/" + node);
  // A name of the right form is not enough: the card's birth must have announced the metric, so a
  // card without AO/12 refuses it here.
  const Tool::Bridge::THostMetric* known = card->second.Find(metric);
  if (known == nullptr)
    return TError(TErrorKind::NotFound, "the birth of " + group + "/" + node + "/" + device + " has no " + metric);
  // Data and commands carry the alias that the birth gave, not the name.
  if (known->HasAlias)
    out->set_alias(known->Alias);
  else
    out->set_name(metric);
  Tool::Bridge::TTopic topic;
  topic.Type = Tool::Bridge::TMessageType::DCmd;
  topic.Group = group;
  topic.Node = node;
  topic.Device = device;
  FWrites.emplace_back(topic, std::move(payload));
  // At most 256 writes wait: the 257th pushes out the oldest, and the others keep their order.
  if (FWrites.size() > 256) FWrites.pop_front();
  return {};
}

}  // namespace Tool::Panel
