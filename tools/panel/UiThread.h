// UiThread.h - the panel's user-interface thread.
// The one thread the component lives on, and the work handed to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/base/Result.h"

namespace Tool::Panel {

// The component and the driver interface are used from one thread only, as a user-interface
// thread uses them: this one. Other threads (the HTTP handlers) hand it their work with Invoke
// and wait for the answer. Between pieces of work it runs the tick (the sampling of the cards)
// at a fixed period; the start and the stop hooks run on it first and last (loading and
// unloading the library, creating and freeing the components).
class TUiThread {
public:
  struct THooks {
    std::function<void()> Start;  // first, before any work
    std::function<void()> Tick;   // every period
    std::function<void()> Stop;   // last, after the last work
  };

  TUiThread(THooks hooks, std::chrono::nanoseconds tickPeriod);
  ~TUiThread();  // Stop()
  TUiThread(const TUiThread&) = delete;
  TUiThread& operator=(const TUiThread&) = delete;

  // Runs `work` on the thread and waits for its result. On the thread itself it runs at once.
  // Once the thread is stopping, work is refused with an error and never runs.
  template <typename F>
  auto Invoke(F&& work) -> Platform::TResult<std::invoke_result_t<F&>> {
    using TValue = std::invoke_result_t<F&>;
    if (OnThisThread()) {
      if constexpr (std::is_void_v<TValue>) {
        work();
        return {};
      } else {
        return work();
      }
    }
    std::packaged_task<TValue()> task(std::forward<F>(work));
    std::future<TValue> answer = task.get_future();
    if (!Post([&task] { task(); })) return Platform::TError(Platform::TErrorKind::Busy, "the panel is stopping");
    answer.wait();
    if constexpr (std::is_void_v<TValue>) {
      answer.get();
      return {};
    } else {
      return answer.get();
    }
  }

  // Queues `work` without waiting; false (and `work` never runs) once the thread is stopping.
  bool Post(std::function<void()> work);

  // Runs the queued work, then the stop hook, and ends the thread. Work queued afterwards is
  // refused. Idempotent; never call it from the thread itself.
  void Stop();

  // True on the thread itself.
  bool OnThisThread() const;

private:
  void Run();

  THooks FHooks;
  std::chrono::nanoseconds FTickPeriod;
  std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FQueue;
  bool FStopping = false;
  std::thread FThread;  // last: started when everything above is ready
};

}  // namespace Tool::Panel
