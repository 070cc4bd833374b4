// UiThread_test.cpp - the panel's user-interface thread.
// Work runs there, in order, answered; ticks; the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "UiThread.h"

namespace {

using namespace std::chrono_literals;
using Tool::Panel::TUiThread;

TEST(UiThread, WorkRunsOnTheThreadBetweenTheHooksAndAnswers) {
  std::thread::id startedOn, stoppedOn;
  std::vector<std::string> log;  // only the thread writes it until Stop has returned
  {
    TUiThread thread({[&] { startedOn = std::this_thread::get_id(); log.push_back("start"); }, nullptr,
                      [&] { stoppedOn = std::this_thread::get_id(); log.push_back("stop"); }},
                     1h);
    auto first = thread.Invoke([&] {
      log.push_back("work");
      return std::this_thread::get_id();
    });
    ASSERT_TRUE(first);
    EXPECT_NE(*first, std::this_thread::get_id());
    auto answer = thread.Invoke([] { return 42; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, 42);
    EXPECT_TRUE(thread.Invoke([&] { EXPECT_TRUE(thread.OnThisThread()); }));
    EXPECT_FALSE(thread.OnThisThread());
    thread.Stop();
    EXPECT_EQ(startedOn, *first);
    EXPECT_EQ(stoppedOn, *first);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"start", "work", "stop"}));
}

TEST(UiThread, WorkFromManyThreadsRunsOneAtATime) {
  int inside = 0, most = 0, total = 0;  // touched on the thread only
  TUiThread thread({nullptr, nullptr, nullptr}, 1h);
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 8; ++caller)
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(thread.Invoke([&] {
          most = std::max(most, ++inside);
          ++total;
          --inside;
        }));
    });
  for (std::thread& caller : callers) caller.join();
  auto counted = thread.Invoke([&] { return std::pair(most, total); });
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->first, 1);
  EXPECT_EQ(counted->second, 8 * 200);
}

TEST(UiThread, InvokeOnTheThreadItselfRunsAtOnce) {
  TUiThread thread({nullptr, nullptr, nullptr}, 1h);
  // Waiting for the queue from the thread that empties it would never end.
  auto nested = thread.Invoke([&] {
    auto inner = thread.Invoke([] { return 7; });
    return inner ? *inner : -1;
  });
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, 7);
}

TEST(UiThread, TicksComeAtThePeriodAndWorkDoesNotWaitForThem) {
  std::atomic<int> ticks = 0;
  TUiThread thread({nullptr, [&] { ++ticks; }, nullptr}, 10ms);
  const auto start = std::chrono::steady_clock::now();
  while (ticks < 5 && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(1ms);
  EXPECT_GE(ticks.load(), 5);
  EXPECT_TRUE(thread.Invoke([] {}));
}

TEST(UiThread, WorkQueuedBeforeTheStopStillRunsAndLaterWorkIsRefused) {
  std::atomic<bool> held = false, release = false;
  std::atomic<int> ran = 0;
  int posted = 0;
  TUiThread thread({nullptr, nullptr, nullptr}, 1h);
  // The thread is held in one piece of work while more is queued and the stop begins.
  std::thread holder([&] {
    EXPECT_TRUE(thread.Invoke([&] {
      held = true;
      while (!release) std::this_thread::sleep_for(1ms);
    }));
  });
  while (!held) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(thread.Post([&] { ++ran; }));
  ++posted;
  std::thread stopper([&] { thread.Stop(); });
  // Posting succeeds until the stop has begun; all of it must run.
  while (thread.Post([&] { ++ran; })) ++posted;
  release = true;
  holder.join();
  stopper.join();
  EXPECT_EQ(ran.load(), posted);
  auto refused = thread.Invoke([] { return 1; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.Error().Kind, Platform::TErrorKind::Busy);
}

}  // namespace
