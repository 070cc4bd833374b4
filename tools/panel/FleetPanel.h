// FleetPanel.h - what `dravik serve --broker` shows and sets.
// Every edge node on a broker and its cards, through the Sparkplug host application.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "SparkplugHost.h"
#include "platform/base/Result.h"

namespace Tool::Panel {

struct TFleetOptions {
  Tool::Bridge::THostOptions Host;  // the broker, the group, the host id, the limits
  bool AllowWrites = false;   // the page may send DCMD
};

// The host session on a thread of its own (the network's), its state behind a lock; the page's
// JSON is made from it on the caller's thread. A write is queued and sent from the network's
// thread, as the session is not to be used from two threads.
class TFleetPanel {
public:
  static constexpr int ChannelCount = 16;
  static constexpr int DigitalInputCount = 8;

  // The broker's options are checked here; the session starts connecting at once.
  static Platform::TResult<std::unique_ptr<TFleetPanel>> Start(const TFleetOptions& options);
  ~TFleetPanel();  // the offline STATE of a primary host, then the thread ends
  TFleetPanel(const TFleetPanel&) = delete;
  TFleetPanel& operator=(const TFleetPanel&) = delete;

  // {"Fleet": {Broker, Connected, Since, Group, HostId, AllowWrites, Events, Change},
  //  "Nodes": [...]}: every node with its cards, each card's inputs with their history. What
  // the page draws first, and after a gap in the changes.
  nlohmann::ordered_json State() const;
  // What changed after change count `since` (and the events after `sinceEvent`): the same
  // shape, with only the nodes and cards that changed and their metrics that did,
  // "Fleet"."Base" set to `since` and "Change" to the count now. Null when nothing changed.
  nlohmann::ordered_json Changes(std::uint64_t since, std::uint64_t sinceEvent) const;
  std::uint64_t ChangeCount() const;

  // A DCMD to one card: `metric` is "Active", "Counters/Reset", "AO/nn" (volts, a number) or
  // "DO/nn" (a Boolean). Refused, naming why, without --allow-writes, for a node or card that
  // is not online, or for a metric that is not one of these.
  Platform::TStatus Write(const std::string& group, const std::string& node, const std::string& device,
                          const std::string& metric, const nlohmann::json& value);

private:
  explicit TFleetPanel(const TFleetOptions& options);
  void Run();
  void Event(const std::string& kind, const std::string& text);
  nlohmann::ordered_json NodeJson(const Tool::Bridge::THostNode& node, std::uint64_t since, bool full) const;

  TFleetOptions FOptions;
  std::unique_ptr<Tool::Bridge::THostSession> FSession;
  mutable std::mutex FLock;  // guards everything below and the host's state
  bool FConnected = false;
  std::uint64_t FBrokerSince = 0;  // milliseconds since the epoch of the last change of FConnected
  struct TEvent {
    std::uint64_t Change;  // the change count it came at
    std::uint64_t Time;    // milliseconds since the epoch
    std::string Kind;      // broker, node, card, limit
    std::string Text;
  };
  std::deque<TEvent> FEvents;  // the newest 50
  std::uint64_t FEventChange = 0;  // a change count of its own for events and the broker
  std::set<std::string> FDeadCards;  // the cards whose death was told, whose return is news
  std::deque<std::pair<Tool::Bridge::TTopic, sparkplug_b::Payload>> FWrites;  // queued for the network's thread
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace Tool::Panel
