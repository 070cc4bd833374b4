// Ticker.cpp - the ticker thread of the in-process simulated driver.
#include "Ticker.h"

namespace Sim {

TTicker::TTicker(std::chrono::nanoseconds period, std::function<void()> tick)
    : FPeriod(period), FTick(std::move(tick)), FThread([this] { Run(); }) {}

TTicker::~TTicker() {
  {
    std::lock_guard guard(FLock);
    FStop = true;
  }
  FWake.notify_all();
  FThread.join();
}

void TTicker::Run() {
  auto next = std::chrono::steady_clock::now() + FPeriod;
  std::unique_lock lock(FLock);
  while (!FWake.wait_until(lock, next, [this] { return FStop; })) {
    lock.unlock();
    FTick();
    lock.lock();
    next += FPeriod;
    // After a long stall start afresh instead of ticking in a burst.
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + FPeriod;
  }
}

}  // namespace Sim
