// EventHub_test.cpp - the pushed updates.
// Every client gets every event, a full queue drops its client, the limits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "EventHub.h"

namespace {

using namespace std::chrono_literals;
using Tool::Panel::TEventClient;
using Tool::Panel::TEventHub;

// The text is const behind its shared pointer, so holders on several threads can read it without a
// lock.
std::shared_ptr<const std::string> Event(const std::string& text) { return std::make_shared<const std::string>(text); }

TEST(EventHub, EveryClientGetsEveryEventInOrder) {
  // The first number is how many clients may be connected, the second how many events each queue
  // holds.
  TEventHub hub(8, 4);
  auto one = hub.Connect(), two = hub.Connect();
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  hub.Publish(Event("a"));
  hub.Publish(Event("b"));
  for (const auto& client : {one, two}) {
    for (const char* expected : {"a", "b"}) {
      const TEventClient::TNext next = client->Next(1s);
      ASSERT_EQ(next.State, TEventClient::TState::Event);
      EXPECT_EQ(*next.Event, expected);
    }
    // An empty queue on an open hub gives Idle once the wait is over, not Ended.
    EXPECT_EQ(client->Next(1ms).State, TEventClient::TState::Idle);
  }
}

TEST(EventHub, AClientThatFallsBehindIsDroppedAndTheOthersGoOn) {
  TEventHub hub(8, 3);
  auto reader = hub.Connect(), stalled = hub.Connect();
  // The reader takes each event before the next is published, so its queue holds one at most. The
  // other client takes none: events 0, 1 and 2 fill its queue and event 3 drops it.
  for (int i = 0; i < 10; ++i) {
    hub.Publish(Event(std::to_string(i)));
    ASSERT_EQ(reader->Next(1s).State, TEventClient::TState::Event) << i;
  }
  // Three events fit its queue; the fourth found it full.
  EXPECT_TRUE(stalled->Dropped());
  // The three events still queued are not handed out after the drop.
  EXPECT_EQ(stalled->Next(1ms).State, TEventClient::TState::Ended);
  EXPECT_FALSE(reader->Dropped());
  EXPECT_EQ(hub.ClientCount(), 1u);
  EXPECT_EQ(hub.DroppedCount(), 1u);
}

TEST(EventHub, AtMostMaxClientsAndAPlaceIsFreeAgainWhenOneLeaves) {
  TEventHub hub(2, 4);
  auto one = hub.Connect(), two = hub.Connect();
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(hub.Connect(), nullptr);
  // Frees the place at once, although the test still holds its pointer to the client.
  one->Disconnect();
  EXPECT_EQ(one->Next(1ms).State, TEventClient::TState::Ended);
  auto three = hub.Connect();
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(hub.ClientCount(), 2u);
  EXPECT_EQ(hub.DroppedCount(), 0u);  // leaving is no drop
}

TEST(EventHub, CloseEndsAWaitingClientAtOnceAndRefusesNewOnes) {
  TEventHub hub(4, 4);
  auto client = hub.Connect();
  // The delay gives the main thread time to be waiting in Next when the hub closes.
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    hub.Close();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->Next(30s).State, TEventClient::TState::Ended);
  // Far below the 30 s that Next was given, so it was Close that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  closer.join();
  EXPECT_EQ(hub.Connect(), nullptr);
}

TEST(EventHub, ManyPublishersAndReadersAtOnce) {
  // Each queue can hold every event, so even a reader that gets no time at all is not dropped.
  constexpr int events = 2000;
  TEventHub hub(16, events);
  std::vector<std::shared_ptr<TEventClient>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(hub.Connect());
  std::vector<std::thread> readers;
  // Given its size at once, because atomics cannot be moved when a vector grows.
  std::vector<std::atomic<int>> counts(clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i)
    readers.emplace_back([&, i] {
      while (clients[i]->Next(5s).State == TEventClient::TState::Event) ++counts[i];
    });
  std::vector<std::thread> publishers;
  for (int p = 0; p < 4; ++p)
    publishers.emplace_back([&] {
      // Four publishers with 500 events each make the 2000 that every reader has to count.
      for (int i = 0; i < events / 4; ++i) hub.Publish(Event("x"));
    });
  for (std::thread& publisher : publishers) publisher.join();
  // Close empties the queues: wait until the readers have taken every event.
  for (std::size_t i = 0; i < clients.size(); ++i)
    while (counts[i] < events && !clients[i]->Dropped()) std::this_thread::sleep_for(1ms);
  // Makes Next return Ended, which lets the readers leave their loops without waiting out their
  // five seconds.
  hub.Close();
  for (std::thread& reader : readers) reader.join();
  for (const std::atomic<int>& count : counts) EXPECT_EQ(count.load(), events);
}

}  // namespace
