// Simulation.cpp - the simulated driver's generators, counters from elapsed time.
// And its state machine.
#include "Simulation.h"

#include <chrono>
#include <cmath>
#include <numbers>

namespace Sim {

namespace {

// An integer, so that the division and remainder in WholeUnits lose nothing.
constexpr std::uint64_t NsPerSecond = 1'000'000'000u;
constexpr double TwoTo32 = 4294967296.0;

// The fraction of a period at `seconds`, 0 up to (not including) 1.
double PeriodFraction(const TGenerator& g, double seconds) {
  // At 2 Hz, 0.3 s and 90 degrees this is 0.6 + 0.25 = 0.85 periods. A negative phase works too:
  // -90 degrees at time 0 gives -0.25, and taking off its floor of -1 leaves 0.75.
  const double cycles = g.Frequency * seconds + g.Phase / 360.0;
  const double fraction = cycles - std::floor(cycles);
  // For a tiny negative `cycles` the subtraction can round up to exactly 1.0, which counts as the
  // start of the next period.
  return fraction >= 0.0 && fraction < 1.0 ? fraction : 0.0;
}

// A well-mixed 64-bit hash (the finalizer of splitmix64), for noise that depends only on
// the seed and the sample, so that runs repeat.
std::uint64_t Mix(std::uint64_t x) {
  // Unsigned arithmetic wraps modulo 2^64, which the mixing relies on.
  x += 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// floor(x) modulo `modulus` as an integer, for x >= 0 of any size; 0 for NaN or negative x.
std::uint64_t FloorModulo(double x, double modulus) {
  // Written as a negation so that NaN, which fails every comparison, is caught as well.
  if (!(x >= 0.0)) return 0;
  const double reduced = std::fmod(std::floor(x), modulus);
  // Converting a double outside the integer's range is undefined, so only a checked value is cast;
  // infinity turns into NaN in fmod and ends as 0.
  return reduced >= 0.0 && reduced < modulus ? static_cast<std::uint64_t>(reduced) : 0;
}

// Whole units in `ns` at `perSecond` units per second, modulo 2^32.
std::uint32_t WholeUnits(std::uint64_t ns, double perSecond) {
  // For 3.5 s at 1.5 per second, `whole` is 4.5 and `part` 0.75. The floor 4 goes into `a`, the
  // rest 0.5 + 0.75 = 1.25 gives 1 in `b`, and the sum 5 is the floor of 5.25.
  const double whole = static_cast<double>(ns / NsPerSecond) * perSecond;
  const double part = static_cast<double>(ns % NsPerSecond) * perSecond / static_cast<double>(NsPerSecond);
  // Splitting whole seconds from the rest keeps integer rates exact for long runs.
  const double wholeUnits = std::floor(whole);
  const std::uint64_t a = FloorModulo(wholeUnits, TwoTo32);
  const std::uint64_t b = FloorModulo(whole - wholeUnits + part, TwoTo32);
  // Both terms are below 2^32, so the 64-bit sum cannot overflow and the cast does the final
  // modulo.
  return static_cast<std::uint32_t>(a + b);
}

bool ValidRate(double rate, bool allowZero) {
  return std::isfinite(rate) && rate <= MaxRate && (allowZero ? rate >= 0.0 : rate > 0.0);
}

// This bounds the parameters only; a result beyond 10 V is limited later, in VoltsToADCount.
bool ValidVolts(double volts) { return std::isfinite(volts) && std::fabs(volts) <= MaxVolts; }

}  // namespace

TSimConfig::TSimConfig() {
  for (TCardConfig& card : Cards)
    for (int channel = 0; channel < ChannelCount; ++channel) card.Inputs[channel].Volts = channel / 10.0;
}

// Stops at the first problem. All four cards are checked, even those beyond NCards, and all
// numeric parameters listed here, even those the generator's kind does not use.
Platform::TStatus CheckConfig(const TSimConfig& config) {
  const auto invalid = [](std::string message) {
    return Platform::TError(Platform::TErrorKind::Invalid, std::move(message));
  };
  if (config.Fscan == 0) return invalid("fscan must be 1 to 65535 scans per second");
  if (config.NCards < 1 || config.NCards > CardCount) return invalid("ncards must be 1 to 4");
  // 0 selects the default rate and skips the test; any other value must be positive and finite.
  if (config.TickRate != 0.0 && (!ValidRate(config.TickRate, false) || config.TickRate > MaxTickRate))
    return invalid("tick_rate must be above 0 and at most 10000 per second");
  for (int card = 0; card < CardCount; ++card) {
    const TCardConfig& c = config.Cards[card];
    const std::string where = "card " + std::to_string(card) + ": ";
    if (!ValidRate(c.PulseRate, true)) return invalid(where + "pulse_rate must be 0 to 1e9 per second");
    if (!ValidRate(c.DigIn.Rate, false)) return invalid(where + "digin rate must be above 0 and at most 1e9");
    for (int channel = 0; channel < ChannelCount; ++channel) {
      const TGenerator& g = c.Inputs[channel];
      const std::string at = where + "ad" + std::to_string(channel) + ": ";
      if (!ValidVolts(g.Volts) || !ValidVolts(g.Amplitude) || !ValidVolts(g.Offset))
        return invalid(at + "volts, amplitude and offset must be finite and within 1e6");
      if (!ValidRate(g.Frequency, true)) return invalid(at + "frequency must be 0 to 1e9");
      if (!std::isfinite(g.Phase) || std::fabs(g.Phase) > 1.0e6)
        return invalid(at + "phase must be within 1e6 degrees");
    }
  }
  return {};
}

// 1.5 V gives 4915.05, rounded to 4915. Limiting comes before the cast, which would be undefined
// out of range, and NaN reads as 0 for the same reason.
std::int16_t VoltsToADCount(double volts) {
  if (std::isnan(volts)) return 0;
  double counts = std::nearbyint(volts * 3276.7);
  if (counts > 32767.0) counts = 32767.0;
  if (counts < -32768.0) counts = -32768.0;
  return static_cast<std::int16_t>(counts);
}

// The same bits mean different volts: 0xFFFF is about -0.0003 V by code 0, 10 V by code 1 and
// about 20 V by an unlisted code.
double DACountToVolts(std::uint16_t count, std::uint8_t range) {
  const double asSigned = static_cast<double>(static_cast<std::int16_t>(count));
  switch (range) {
    case 0: return asSigned / 32767.0 * 10.0;
    case 1: return static_cast<double>(count) / 65535.0 * 10.0;
    case 2: return asSigned / 32767.0 * 5.0;
    default: return static_cast<double>(count) / 32767.0 * 10.0;
  }
}

// Keeps nothing between calls, so times may be skipped or asked for twice and give the same
// values.
double GeneratorVolts(const TGenerator& g, double seconds, std::uint16_t daCount, std::uint32_t stream) {
  switch (g.Kind) {
    case TWaveKind::Constant:
      return g.Volts;
    case TWaveKind::Sine:
      return g.Offset + g.Amplitude * std::sin(2.0 * std::numbers::pi * PeriodFraction(g, seconds));
    case TWaveKind::Square:
      return PeriodFraction(g, seconds) < 0.5 ? g.Offset + g.Amplitude : g.Offset - g.Amplitude;
    case TWaveKind::Ramp:
      // Rises from Offset - Amplitude towards Offset + Amplitude, then drops back. With offset 1
      // and amplitude 2, three quarters through the period gives 1 + 2 * 0.5 = 2 V.
      return g.Offset + g.Amplitude * (2.0 * PeriodFraction(g, seconds) - 1.0);
    case TWaveKind::Noise: {
      // A new value every microsecond: at any tick rate, consecutive samples are unrelated.
      const std::uint64_t sample = FloorModulo(seconds * 1.0e6, 18446744073709551616.0 / 2.0);
      // The stream number goes into the upper half of the mixed seed, so inputs with equal seeds
      // still get different keys.
      const std::uint64_t key = Mix(Mix(g.Seed) ^ (std::uint64_t{stream} << 32));
      // A double holds 53 bits exactly, so the division by 2^53 below stays under 1.
      const std::uint64_t bits = Mix(key ^ sample) >> 11;  // 53 bits
      const double unit = static_cast<double>(bits) / 9007199254740992.0;  // 0 up to 1
      return g.Offset + g.Amplitude * (2.0 * unit - 1.0);
    }
    case TWaveKind::Loopback:
      return DACountToVolts(daCount, g.Range);
  }
  return 0.0;
}

std::uint32_t DigInValue(const TDigInSource& source, double seconds, std::uint32_t digOut) {
  switch (source.Kind) {
    case TDigInKind::Pattern:
      return source.Bits;
    case TDigInKind::Count:
      // An eight-bit counter: at 10 steps per second, 25.7 s is step 257, which shows as 1.
      return static_cast<std::uint32_t>(FloorModulo(seconds * source.Rate, 256.0));
    case TDigInKind::Walk:
      // One bit is set at a time: at 1 step per second, 10 s is step 2 of the second round, giving
      // the value 4.
      return std::uint32_t{1} << FloorModulo(seconds * source.Rate, 8.0);
    case TDigInKind::Loopback:
      return digOut & 0xFFu;
  }
  return 0;
}

// Only remembers the block, without writing to it or owning it. Reset sets time zero and fills the
// block, so it comes before Advance and Control.
TSimulation::TSimulation(TRTDBlock* block, const TSimConfig& config) : FBlock(block), FConfig(config) {}

void TSimulation::Reset(std::uint64_t nowNs) {
  TRTDBlock* b = FBlock;
  FStartNs = nowNs;
  FLastNs = nowNs;
  FRanNs = 0;
  FRunStartNs = nowNs;
  // Set directly, since EnterState would add the time of an interrupted run to FRanNs.
  FState = StateIdle;
  Rtd::Fscan(b).Store(FConfig.Fscan);
  Rtd::Mainsf(b).Store(FConfig.Mainsf);
  Rtd::State(b).Store(StateIdle);
  Rtd::RunFlag(b).Store(0);
  Rtd::CallBack(b).Store(0);
  Rtd::Signature(b).Store(DRAVIK_SIGNATURE);
  Rtd::NCards(b).Store(FConfig.NCards);
  for (int card = 0; card < CardCount; ++card) {
    // Absent cards get zeros here, and Advance passes them over.
    const bool present = card < FConfig.NCards;
    Rtd::Port(b, card).Store(present ? static_cast<std::uint16_t>(0x300 + 0x10 * card) : 0);
    Rtd::ScanCount(b, card).Store(present ? FConfig.Cards[card].ScanStart : 0);
    Rtd::PulseCount(b, card).Store(present ? FConfig.Cards[card].PulseStart : 0);
    for (int channel = 0; channel < ChannelCount; ++channel) {
      // The outputs are cleared before the Advance below, so loopback inputs start from 0 and not
      // from what the block held.
      Rtd::ADCounts(b, card, channel).Store(0);
      Rtd::DACounts(b, card, channel).Store(0);
    }
    Rtd::DigInBits(b, card).Store(0);
    Rtd::DigOutBits(b, card).Store(0);
    Rtd::ActivateFlag(b, card).Store(0);
  }
  Advance(nowNs);
}

// Ended runs plus the current one: after runs of 2 s and 3 s, one second into the third gives 6 s.
std::uint64_t TSimulation::RunningNs(std::uint64_t nowNs) const {
  if (nowNs < FLastNs) nowNs = FLastNs;
  return FState == StateRunning ? FRanNs + (nowNs - FRunStartNs) : FRanNs;
}

void TSimulation::Advance(std::uint64_t nowNs) {
  if (nowNs < FLastNs) nowNs = FLastNs;  // a clock that steps back must not run counters back
  FLastNs = nowNs;
  TRTDBlock* b = FBlock;
  const std::uint64_t running = RunningNs(nowNs);
  const std::uint32_t scans = WholeUnits(running, FConfig.Fscan);
  // Inputs follow the time since Reset and move in every state, while the counters follow
  // `running` and stand still outside a run.
  const double seconds = static_cast<double>(nowNs - FStartNs) / static_cast<double>(NsPerSecond);
  for (int card = 0; card < FConfig.NCards && card < CardCount; ++card) {
    const TCardConfig& c = FConfig.Cards[card];
    Rtd::ScanCount(b, card).Store(c.ScanStart + scans);  // unsigned: wraps as the card's counter does
    Rtd::PulseCount(b, card).Store(c.PulseStart + WholeUnits(running, c.PulseRate));
    for (int channel = 0; channel < ChannelCount; ++channel) {
      // Outputs are read back from the block at each advance, so a loopback input shows what is
      // there at that moment.
      const std::uint16_t da = Rtd::DACounts(b, card, channel).Load();
      const auto stream = static_cast<std::uint32_t>(card * ChannelCount + channel);
      Rtd::ADCounts(b, card, channel).Store(VoltsToADCount(GeneratorVolts(c.Inputs[channel], seconds, da, stream)));
    }
    Rtd::DigInBits(b, card).Store(DigInValue(c.DigIn, seconds, Rtd::DigOutBits(b, card).Load()));
  }
}

// Both tests need the old FState, so it changes after them. Entering the running state again
// leaves FRunStartNs alone, and a new run continues the counters because only Reset clears FRanNs.
// `nowNs` must not lie before FRunStartNs, which Control ensures.
void TSimulation::EnterState(std::int32_t state, std::uint64_t nowNs) {
  if (FState == StateRunning && state != StateRunning) FRanNs += nowNs - FRunStartNs;
  if (FState != StateRunning && state == StateRunning) FRunStartNs = nowNs;
  FState = state;
  Rtd::State(FBlock).Store(state);
  Rtd::RunFlag(FBlock).Store(state == StateRunning ? 1 : 0);
}

std::uint32_t TSimulation::Control(std::uint32_t code, std::uint32_t argument, std::uint64_t nowNs) {
  // Every live field is computed from time, so one advance after the change is enough; only
  // the clock must not step back across the change of state.
  if (nowNs < FLastNs) nowNs = FLastNs;
  std::uint32_t status = StatusDone;
  switch (code) {
    case DriverAttach:
      break;
    case DriverActivate:
      if (FState == StateIdle)
        status = StatusNotEnabled;
      else
        EnterState(StateRunning, nowNs);
      break;
    case DriverEnable:
      // Argument 0 goes to idle from any state and ends a run. Any other value acts only on an
      // idle driver, so a running one keeps running.
      if (argument == 0)
        EnterState(StateIdle, nowNs);
      else if (FState == StateIdle)
        EnterState(StateEnabled, nowNs);
      break;
    case DriverUpdate:
      break;  // the advance above brought inputs and counters up to date
    default:
      // Leaves before the block or the time seen is touched.
      return StatusUnknownCode;
  }
  // The state is the driver's: a client that scribbled over it gets it back with every reply.
  Rtd::State(FBlock).Store(FState);
  Rtd::RunFlag(FBlock).Store(FState == StateRunning ? 1 : 0);
  // Comes after the change of state, so a run that has just ended is counted up to `nowNs`. An
  // activate refused while idle gets here too and refreshes the inputs.
  Advance(nowNs);
  return status;
}

// The copy must come first, while FBlock still names the source. State and times live in this
// object, so counting goes on unbroken.
void TSimulation::MoveTo(TRTDBlock* block) {
  CopyBlock(FBlock, block);
  FBlock = block;
}

// Fields are loaded and stored one by one, so the copy is a single moment's picture only if nobody
// writes to `from` meanwhile.
void CopyBlock(TRTDBlock* from, TRTDBlock* to) {
  Rtd::Fscan(to).Store(Rtd::Fscan(from).Load());
  Rtd::Mainsf(to).Store(Rtd::Mainsf(from).Load());
  Rtd::State(to).Store(Rtd::State(from).Load());
  Rtd::RunFlag(to).Store(Rtd::RunFlag(from).Load());
  Rtd::CallBack(to).Store(Rtd::CallBack(from).Load());
  Rtd::Signature(to).Store(Rtd::Signature(from).Load());
  Rtd::NCards(to).Store(Rtd::NCards(from).Load());
  // Covers absent cards as well, so nothing old stays in their fields of `to`.
  for (int card = 0; card < CardCount; ++card) {
    Rtd::Port(to, card).Store(Rtd::Port(from, card).Load());
    Rtd::ScanCount(to, card).Store(Rtd::ScanCount(from, card).Load());
    Rtd::PulseCount(to, card).Store(Rtd::PulseCount(from, card).Load());
    for (int channel = 0; channel < ChannelCount; ++channel) {
      Rtd::ADCounts(to, card, channel).Store(Rtd::ADCounts(from, card, channel).Load());
      Rtd::DACounts(to, card, channel).Store(Rtd::DACounts(from, card, channel).Load());
    }
    Rtd::DigInBits(to, card).Store(Rtd::DigInBits(from, card).Load());
    Rtd::DigOutBits(to, card).Store(Rtd::DigOutBits(from, card).Load());
    Rtd::ActivateFlag(to, card).Store(Rtd::ActivateFlag(from, card).Load());
  }
}

// The clock's starting point is arbitrary; only differences between two readings mean anything.
std::uint64_t SteadyNowNs() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace Sim
