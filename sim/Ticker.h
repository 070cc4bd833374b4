// Ticker.h - a thread that calls one function at a steady rate until it is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// The in-process simulated driver keeps its block live with a ticker, as a driver's timer
// would; the daemon ticks from its event loop instead. A tick only brings the simulation up
// to the current time, so a late or skipped tick loses nothing.
namespace Sim {

class TTicker {
public:
  TTicker(std::chrono::nanoseconds period, std::function<void()> tick);
  ~TTicker();  // stops and joins; the function is not called afterwards
  TTicker(const TTicker&) = delete;
  TTicker& operator=(const TTicker&) = delete;

private:
  void Run();

  std::chrono::nanoseconds FPeriod;
  std::function<void()> FTick;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  std::thread FThread;  // last: started after everything it uses
};

}  // namespace Sim
