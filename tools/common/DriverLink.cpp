// DriverLink.cpp - the driver looked at between requests, and looked for again once it is gone.
#include "DriverLink.h"

#include <ctime>

#include "BlockAccess.h"
#include "Dravik.h"
#include "Driver.h"
#include "DriverRoutes.h"
#include "platform/channel/DeviceIo.h"

namespace Tool {

namespace {

bool BlockUsable() {
  TRTDBlock* block = RTD;
  return block != nullptr && Rtd::Signature(block).Load() == DRAVIK_SIGNATURE;
}

bool HandleOpen() { return hDravikVxd != DRAVIK_INVALID_HANDLE; }

}  // namespace

std::string TDriverLink::Clock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  LocalTime(now, local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

TDriverLink::TDriverLink() {
  if (HandleOpen() && BlockUsable()) {
    FState = TState::Live;
    FEverLive = true;
  } else {
    BecomeWaiting(HandleOpen() ? TState::Gone : TState::NotYet);
  }
}

void TDriverLink::BecomeWaiting(TState state) {
  FState = state;
  FSince = Clock();
  FNextTry = std::chrono::steady_clock::now();  // at once: the first try also lets go of the old block
}

std::string TDriverLink::WaitingText() const {
  switch (FState) {
    case TState::Live: return "";
    case TState::Gone: return "driver gone since " + FSince + ", waiting for it";
    case TState::NotYet: return "no driver yet (since " + FSince + "), waiting for it: start dravikd";
  }
  return "";
}

bool TDriverLink::TryDriver() {
  if (!HandleOpen() && !OpenDriverLate()) return false;
  // Its reply replaces RTD: the block of the driver that answers, or none.
  DravikUpdate();
  return BlockUsable();
}

bool TDriverLink::Check() {
  const TState before = FState;
  if (FState == TState::Live) {
    const bool gone =
        !BlockUsable() || Platform::DriverPresence(hDravikVxd) == Platform::TDriverPresence::Gone;
    if (!gone) return false;
    BecomeWaiting(TState::Gone);
    // The old block is let go of by the first try, at once below: no view reads it as live.
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < FNextTry) return false;
  FNextTry = now + RetryPeriod;
  if (!TryDriver()) return FState != before;
  FState = TState::Live;
  if (FEverLive) {
    ++FComebacks;
    TRTDBlock* block = RTD;
    FComebackText = "driver back at " + Clock() + " with a new block: State " +
                    std::to_string(Rtd::State(block).Load()) + ", RunFlag " + std::to_string(Rtd::RunFlag(block).Load()) +
                    ". Active is one switch for the whole driver; the components' Active stays as it was and was "
                    "not sent to the new driver: switch Active off and on to enable acquisition there.";
  } else {
    FComebackText.clear();
  }
  FEverLive = true;
  return true;
}

}  // namespace Tool
