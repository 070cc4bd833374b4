// Simulation.h - the simulated DRAVIK driver.
// Its configuration, input generators, state machine and time base.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "BlockAccess.h"
#include "Dravik.h"
#include "platform/base/Result.h"

// The simulated driver works on a block that somebody else maps: the daemon's memory file, or
// the in-process driver's mapping. It shares only the block's layout with the library.
//
// Time: the simulation never counts wakeups. Every field it keeps live is a function of the
// elapsed time that it is given (nanoseconds of a monotonic clock), so the owner may advance
// it at any modest rate (a timer, or each request) and the counters stay exact: ScanCount is
// the number of whole scans at Fscan in the time spent running, PulseCount the number of whole
// pulses at the card's pulse rate in that time, and the inputs are sampled at the given time.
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

// Status words of the replies. Every request that the driver understood has a non-zero status,
// since a failed request reads as 0 on the library's side.
inline constexpr std::uint32_t StatusDone = 1;        // carried out
inline constexpr std::uint32_t StatusNotEnabled = 2;  // activate while idle: nothing changed
inline constexpr std::uint32_t StatusUnknownCode = 0;

inline constexpr int CardCount = Rtd::CardCount;
inline constexpr int ChannelCount = Rtd::ChannelCount;

// What drives one analog input.
enum class TWaveKind { Constant, Sine, Square, Ramp, Noise, Loopback };

struct TGenerator {
  TWaveKind Kind = TWaveKind::Constant;
  double Volts = 0.0;      // constant
  double Amplitude = 1.0;  // sine, square, ramp, noise: peak deviation from Offset, volts
  double Frequency = 1.0;  // sine, square, ramp: periods per second
  double Offset = 0.0;     // sine, square, ramp, noise: volts
  double Phase = 0.0;      // sine, square, ramp: degrees
  std::uint32_t Seed = 1;  // noise
  std::uint8_t Range = 0;  // loopback: the range code by which the channel's DACounts are read
};

// What drives the digital inputs 0 to 7 of a card.
enum class TDigInKind { Pattern, Count, Walk, Loopback };

struct TDigInSource {
  TDigInKind Kind = TDigInKind::Pattern;
  std::uint8_t Bits = 0xA5;  // pattern
  double Rate = 1.0;         // count, walk: steps per second
};

struct TCardConfig {
  double PulseRate = 100.0;  // pulses per second while running
  std::uint32_t ScanStart = 0;   // ScanCount and PulseCount before the first scan; a value near
  std::uint32_t PulseStart = 0;  // 2^32 shows the counters wrapping soon
  std::array<TGenerator, ChannelCount> Inputs{};
  TDigInSource DigIn{};
};

struct TSimConfig {
  std::uint16_t Fscan = 1000;  // 1 to 65535
  std::uint16_t Mainsf = 50;
  std::uint16_t NCards = 4;  // 1 to 4
  double TickRate = 0.0;     // how often the owner advances the simulation, per second; 0: TickRateOf's default
  bool MoveBlock = false;    // daemon: a new memory file for the block on each command request
  std::array<TCardConfig, CardCount> Cards{};

  TSimConfig();  // every channel n starts as a constant n / 10 V
};

// Largest limits the configuration accepts, so that no computation leaves its range.
inline constexpr double MaxRate = 1.0e9;      // pulse, step and tick rates; frequencies
inline constexpr double MaxVolts = 1.0e6;     // volts of any generator parameter
inline constexpr double MaxTickRate = 1.0e4;  // how often the owner may advance the simulation

// How often the block is brought up to date by default: at the scan rate, so that a reader
// that samples at Fscan sees every scan, but at most this often.
inline constexpr double DefaultTickLimit = 1000.0;

// The tick rate the owner uses: TickRate, or when it is 0 Fscan, at most `limit` (an owner
// whose every wake costs more may take a lower one).
inline double TickRateOf(const TSimConfig& config, double limit = DefaultTickLimit) {
  if (config.TickRate != 0.0) return config.TickRate;
  return config.Fscan < limit ? static_cast<double>(config.Fscan) : limit;
}

// Whether the configuration is usable; the error says what is wrong with it.
Platform::TStatus CheckConfig(const TSimConfig& config);

// The analog input count for `volts`: 32767 counts are 10 V, limited to the 16-bit range.
std::int16_t VoltsToADCount(double volts);
// The volts of an analog output count read by a range code (0: +-10 V signed, 1: 0 to 10 V
// unsigned, 2: +-5 V signed, others: unsigned at 10 V per 32767 counts).
double DACountToVolts(std::uint16_t count, std::uint8_t range);

// The value of a generator at `seconds`, in volts; loopback reads `daCount`. Noise draws the
// sequence `stream` of its seed: each input of each card has its own (card * 16 + channel).
double GeneratorVolts(const TGenerator& generator, double seconds, std::uint16_t daCount, std::uint32_t stream = 0);
// The digital inputs 0 to 7 of a source at `seconds`; loopback reads `digOut`.
std::uint32_t DigInValue(const TDigInSource& source, double seconds, std::uint32_t digOut);

class TSimulation {
public:
  TSimulation(TRTDBlock* block, const TSimConfig& config);

  // Puts the block into its state after the driver was loaded; `nowNs` is time zero.
  void Reset(std::uint64_t nowNs);

  // Brings the live fields up to `nowNs`: counters, analog and digital inputs.
  void Advance(std::uint64_t nowNs);

  // Carries out one control request at `nowNs` and returns its status word.
  std::uint32_t Control(std::uint32_t code, std::uint32_t argument, std::uint64_t nowNs);

  // Goes on in another block: copies every field of the current block into `block`, which
  // becomes the current one. The old block is left as it is.
  void MoveTo(TRTDBlock* block);

  TRTDBlock* Block() const { return FBlock; }
  const TSimConfig& Config() const { return FConfig; }
  std::int32_t State() const { return FState; }

  // Nanoseconds spent running up to `nowNs`.
  std::uint64_t RunningNs(std::uint64_t nowNs) const;

private:
  void EnterState(std::int32_t state, std::uint64_t nowNs);

  TRTDBlock* FBlock;
  TSimConfig FConfig;
  std::uint64_t FStartNs = 0;    // time zero of the inputs
  std::uint64_t FLastNs = 0;     // latest time seen; time never goes back
  std::uint64_t FRanNs = 0;      // running time of the runs that have ended
  std::uint64_t FRunStartNs = 0; // start of the current run
  std::int32_t FState = StateIdle;
};

// Copies every named field of the block (not the reserved stretches) by the accessors.
void CopyBlock(TRTDBlock* from, TRTDBlock* to);

// Nanoseconds of the monotonic clock.
std::uint64_t SteadyNowNs();

}  // namespace Sim
