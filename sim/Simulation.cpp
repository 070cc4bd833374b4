// Simulation.cpp - initial block values and the state machine of the simulated driver.
#include "Simulation.h"

#include <cstring>

#include "BlockAccess.h"

namespace Sim {

TSimulation::TSimulation(TRTDBlock* block, const TSimConfig& config) : FBlock(block), FConfig(config) {}

void TSimulation::Reset() {
  TRTDBlock* b = FBlock;
  Rtd::Fscan(b).Store(FConfig.Fscan);
  Rtd::Mainsf(b).Store(FConfig.Mainsf);
  Rtd::State(b).Store(StateIdle);
  Rtd::RunFlag(b).Store(0);
  Rtd::CallBack(b).Store(0);
  Rtd::Signature(b).Store(DRAVIK_SIGNATURE);
  Rtd::NCards(b).Store(FConfig.NCards);
  for (int card = 0; card < Rtd::CardCount; ++card) {
    const bool present = card < FConfig.NCards;
    Rtd::Port(b, card).Store(present ? static_cast<std::uint16_t>(0x300 + 0x10 * card) : 0);
    Rtd::ScanCount(b, card).Store(0);
    Rtd::PulseCount(b, card).Store(0);
    for (int channel = 0; channel < Rtd::ChannelCount; ++channel) {
      // A small, recognisable input on every channel: 0.1 V times the channel number.
      Rtd::ADCounts(b, card, channel).Store(present ? static_cast<std::int16_t>(channel * 328) : 0);
      Rtd::DACounts(b, card, channel).Store(0);
    }
    Rtd::DigInBits(b, card).Store(present ? 0xA5u : 0);
    Rtd::DigOutBits(b, card).Store(0);
    Rtd::ActivateFlag(b, card).Store(0);
  }
}

std::uint32_t TSimulation::Control(std::uint32_t code, std::uint32_t argument) {
  TRTDBlock* b = FBlock;
  switch (code) {
    case DriverAttach:
      return StatusDone;
    case DriverActivate:
      if (Rtd::State(b).Load() >= StateEnabled) {
        Rtd::State(b).Store(StateRunning);
        Rtd::RunFlag(b).Store(1);
      }
      return StatusDone;
    case DriverEnable:
      if (argument != 0) {
        if (Rtd::State(b).Load() == StateIdle) Rtd::State(b).Store(StateEnabled);
      } else {
        Rtd::State(b).Store(StateIdle);
        Rtd::RunFlag(b).Store(0);
      }
      return StatusDone;
    case DriverUpdate:
      return StatusDone;
    default:
      return StatusUnknownCode;
  }
}

}  // namespace Sim
