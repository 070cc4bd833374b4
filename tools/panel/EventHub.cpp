// EventHub.cpp - the pushed updates: bounded queues per client.
#include "EventHub.h"

#include <algorithm>

namespace Tool::Panel {

// Waits on the connection's side of the queue that Push fills. The predicate is tested under the
// lock before and after each wait, so an event queued before the call returns at once and a
// spurious wake-up does not end the wait early.
TEventClient::TNext TEventClient::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(FMutex);
  FReady.wait_for(lock, timeout, [this] { return FEnded || !FQueue.empty(); });
  // The end is tested before the queue: Push on overflow and End both clear the queue when they
  // set FEnded, so no event is left to hand out.
  if (FEnded) return {TState::Ended, nullptr};
  if (FQueue.empty()) return {TState::Idle, nullptr};
  TNext next{TState::Event, std::move(FQueue.front())};
  FQueue.pop_front();
  return next;
}

void TEventClient::Disconnect() { End(); }

bool TEventClient::Dropped() const {
  std::lock_guard lock(FMutex);
  return FDropped;
}

TEventClient::TPushResult TEventClient::Push(const std::shared_ptr<const std::string>& event) {
  TPushResult result = TPushResult::Kept;
  {
    std::lock_guard lock(FMutex);
    if (FEnded) return TPushResult::Gone;
    // With a limit of 3 and three events unread, the fourth push ends the client, and that event
    // is not queued either.
    if (FQueue.size() >= FQueueLimit) {
      FDropped = true;
      FEnded = true;
      FQueue.clear();
      result = TPushResult::DroppedNow;
    } else {
      FQueue.push_back(event);
    }
  }
  FReady.notify_one();
  return result;
}

void TEventClient::End() {
  {
    std::lock_guard lock(FMutex);
    FEnded = true;
    FQueue.clear();
  }
  FReady.notify_one();
}

TEventHub::TEventHub(std::size_t maxClients, std::size_t queueLimit)
    : FMaxClients(maxClients), FQueueLimit(queueLimit) {}

TEventHub::~TEventHub() { Close(); }

// Lock order is the hub's mutex first, then a client's. Client methods never take the hub's mutex,
// so the two cannot deadlock; keep it so.
std::shared_ptr<TEventClient> TEventHub::Connect() {
  std::lock_guard lock(FMutex);
  // Clients that ended are forgotten here too, so that a full hub takes a new one as soon
  // as an old one went away, not only at the next event.
  std::erase_if(FClients, [](const std::shared_ptr<TEventClient>& client) {
    std::lock_guard clientLock(client->FMutex);
    return client->FEnded;
  });
  if (FClosed || FClients.size() >= FMaxClients) return nullptr;
  auto client = std::shared_ptr<TEventClient>(new TEventClient(FQueueLimit));
  FClients.push_back(client);
  return client;
}

void TEventHub::Publish(std::shared_ptr<const std::string> event) {
  std::lock_guard lock(FMutex);
  std::erase_if(FClients, [&](const std::shared_ptr<TEventClient>& client) {
    switch (client->Push(event)) {
      case TEventClient::TPushResult::Kept: return false;
      // Counted once per client, as it leaves the list here; a client that had ended before comes
      // back as Gone and is not counted.
      case TEventClient::TPushResult::DroppedNow: ++FDropped; return true;
      case TEventClient::TPushResult::Gone: return true;
    }
    return true;
  });
}

void TEventHub::Close() {
  std::lock_guard lock(FMutex);
  FClosed = true;
  // A connection that still holds its shared_ptr keeps the client object alive and gets Ended from
  // Next.
  for (const auto& client : FClients) client->End();
  FClients.clear();
}

std::size_t TEventHub::ClientCount() const {
  std::lock_guard lock(FMutex);
  std::size_t count = 0;
  for (const auto& client : FClients) {
    std::lock_guard clientLock(client->FMutex);
    if (!client->FEnded) ++count;
  }
  return count;
}

std::uint64_t TEventHub::DroppedCount() const {
  std::lock_guard lock(FMutex);
  return FDropped;
}

}  // namespace Tool::Panel
