// UiThread.cpp - the panel's user-interface thread: its loop of work and ticks.
#include "UiThread.h"

namespace Tool::Panel {

namespace {
thread_local const TUiThread* CurrentUiThread = nullptr;
}  // namespace

bool TUiThread::OnThisThread() const { return CurrentUiThread == this; }

TUiThread::TUiThread(THooks hooks, std::chrono::nanoseconds tickPeriod)
    : FHooks(std::move(hooks)), FTickPeriod(tickPeriod), FThread([this] { Run(); }) {}

TUiThread::~TUiThread() { Stop(); }

bool TUiThread::Post(std::function<void()> work) {
  {
    std::lock_guard lock(FMutex);
    if (FStopping) return false;
    FQueue.push_back(std::move(work));
  }
  FWake.notify_one();
  return true;
}

void TUiThread::Stop() {
  {
    std::lock_guard lock(FMutex);
    FStopping = true;
  }
  FWake.notify_one();
  if (FThread.joinable()) FThread.join();
}

void TUiThread::Run() {
  using TClock = std::chrono::steady_clock;
  CurrentUiThread = this;
  if (FHooks.Start) FHooks.Start();
  TClock::time_point nextTick = TClock::now() + FTickPeriod;
  std::unique_lock lock(FMutex);
  for (;;) {
    FWake.wait_until(lock, nextTick, [this] { return FStopping || !FQueue.empty(); });
    // Work queued before the stop still runs: its caller waits for the answer.
    while (!FQueue.empty()) {
      std::function<void()> work = std::move(FQueue.front());
      FQueue.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
    if (FStopping) break;
    const TClock::time_point now = TClock::now();
    if (now >= nextTick) {
      lock.unlock();
      if (FHooks.Tick) FHooks.Tick();
      lock.lock();
      // A tick that ran late is not made up for: the next one comes a period after this one.
      nextTick += FTickPeriod;
      if (nextTick <= now) nextTick = now + FTickPeriod;
    }
  }
  lock.unlock();
  if (FHooks.Stop) FHooks.Stop();
}

}  // namespace Tool::Panel
