// Simulation.h - the simulated DRAVIK driver: fills a shared block and answers the four control codes.
#pragma once

#include <cstdint>

#include "Dravik.h"

// The simulated driver works on a block that somebody else maps: the daemon's memory file,
// or the in-process driver's mapping. It shares only the block's layout with the library.
namespace Sim {

// Control codes the driver answers.
enum TControlCode : std::uint32_t {
  DriverAttach = 1,
  DriverActivate = 2,
  DriverEnable = 3,
  DriverUpdate = 4,
};

// Driver states as the simulation moves through them.
enum TDriverState : std::int32_t {
  StateIdle = 0,
  StateEnabled = 1,
  StateRunning = 3,
};

// Status words of the replies: non-zero means the request was carried out, since a failed
// request reads as 0 on the library's side.
inline constexpr std::uint32_t StatusDone = 1;
inline constexpr std::uint32_t StatusUnknownCode = 0;

struct TSimConfig {
  std::uint16_t Fscan = 1000;
  std::uint16_t Mainsf = 50;
  std::uint16_t NCards = 4;
};

class TSimulation {
public:
  TSimulation(TRTDBlock* block, const TSimConfig& config);

  // Puts the block into its state after the driver was loaded.
  void Reset();

  // Carries out one control request and returns its status word.
  std::uint32_t Control(std::uint32_t code, std::uint32_t argument);

  TRTDBlock* Block() const { return FBlock; }

private:
  TRTDBlock* FBlock;
  TSimConfig FConfig;
};

}  // namespace Sim
