// DriverLink.h - for the tools that stay running.
// Whether the driver they show is still there, and the driver that comes up after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Tool {

// The library keeps the block of a driver daemon that went away mapped, so that a view would
// go on showing it, frozen, as if live. A link looks at the driver each time it is asked (one
// look at the daemon's socket, no request), and once the driver is gone (or was never reached)
// it asks again at most every RetryPeriod: an update request (DravikUpdate, whose reply
// replaces RTD, as every reply does) reaches the daemon that serves the name by then and brings
// its block; a tool that reached no driver at its load opens the device names first
// (OpenDriverLate). Call Check at least every RetryPeriod; it answers within one second of a
// daemon stopping or answering again. Nothing of the library's C interface changes.
class TDriverLink {
public:
  static constexpr std::chrono::milliseconds RetryPeriod{250};

  enum class TState {
    Live,     // a driver answers and the block is its own
    Gone,     // the driver that answered went away, or its last reply gave no block
    NotYet,   // no driver was reached yet
  };

  TDriverLink();  // the state the load left

  // Looks at the driver, and asks for one when there is none; true when the state changed.
  bool Check();

  TState State() const { return FState; }
  bool Live() const { return FState == TState::Live; }
  // How many times a driver came up after the first: each brought a block of its own.
  std::uint32_t Comebacks() const { return FComebacks; }
  // Since when the driver is gone, or is being looked for: the wall clock's HH:MM:SS.
  const std::string& Since() const { return FSince; }

  // "" while live; else "driver gone since 22:41:07, waiting for it" or "no driver yet (since
  // 22:41:07), waiting for it: start dravikd".
  std::string WaitingText() const;
  // After a driver came back, what came with it, for the screen and the page:
  //   "driver back at 22:41:09 with a new block: State 0, RunFlag 0. Active is one switch for
  //    the whole driver; the components' Active stays as it was and was not sent to the new
  //    driver: switch Active off and on to enable acquisition there."
  // "" before any comeback.
  const std::string& ComebackText() const { return FComebackText; }

  // The wall clock's time of day, HH:MM:SS.
  static std::string Clock();

private:
  void BecomeWaiting(TState state);
  bool TryDriver();

  TState FState = TState::NotYet;
  std::string FSince;
  std::string FComebackText;
  std::uint32_t FComebacks = 0;
  bool FEverLive = false;
  std::chrono::steady_clock::time_point FNextTry{};
};

}  // namespace Tool
