// EventHub.h - the pushed updates.
// One bounded queue per connected client, and dropping a client that cannot keep up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Tool::Panel {

class TEventHub;

// One client of the event stream. The hub fills its queue; the client's connection takes
// the events out and writes them. A client whose queue is full when the next event comes
// cannot keep up: it is dropped, its queue emptied, and it gets no more events, so that a
// stalled reader costs a bounded amount of memory and never holds the others up.
class TEventClient {
public:
  enum class TState { Event, Idle, Ended };
  struct TNext {
    TState State = TState::Idle;
    std::shared_ptr<const std::string> Event;  // with TState::Event
  };

  // The next event; Idle when none came within `timeout`; Ended once the client was dropped,
  // disconnected or the hub closed.
  TNext Next(std::chrono::milliseconds timeout);
  // Ends this client (its connection is gone); the hub forgets it.
  void Disconnect();
  bool Dropped() const;

private:
  friend class TEventHub;
  explicit TEventClient(std::size_t queueLimit) : FQueueLimit(queueLimit) {}
  enum class TPushResult { Kept, DroppedNow, Gone };
  TPushResult Push(const std::shared_ptr<const std::string>& event);
  void End();

  const std::size_t FQueueLimit;
  mutable std::mutex FMutex;
  std::condition_variable FReady;
  std::deque<std::shared_ptr<const std::string>> FQueue;
  bool FEnded = false;
  bool FDropped = false;
};

// The clients of the event stream. Every published event goes to every client; at most
// `maxClients` are connected at once.
class TEventHub {
public:
  TEventHub(std::size_t maxClients, std::size_t queueLimit);
  ~TEventHub();  // Close()
  TEventHub(const TEventHub&) = delete;
  TEventHub& operator=(const TEventHub&) = delete;

  // A new client, or null when `maxClients` are connected already or the hub is closed.
  std::shared_ptr<TEventClient> Connect();
  // Queues `event` for every client; drops those whose queue is full.
  void Publish(std::shared_ptr<const std::string> event);
  // Ends every client; Connect gives no more.
  void Close();

  std::size_t ClientCount() const;
  std::uint64_t DroppedCount() const;

private:
  const std::size_t FMaxClients;
  const std::size_t FQueueLimit;
  mutable std::mutex FMutex;
  std::vector<std::shared_ptr<TEventClient>> FClients;
  std::uint64_t FDropped = 0;
  bool FClosed = false;
};

}  // namespace Tool::Panel
