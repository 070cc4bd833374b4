// Simulation_test.cpp - the simulated driver's core.
// Generators, conversions, counters from elapsed time, states, moves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "BlockAccess.h"
#include "Simulation.h"

namespace {

using namespace Sim;

// Exercises the simulation core on plain numbers, with no process, thread or real clock involved:
// times are handed in, so the results repeat exactly. Some cases call the functions for
// generators, digital sources, conversions and configuration checks directly. The others lay a
// TSimulation over a page of memory, call Reset, then drive it with Control and Advance at chosen
// nanosecond times, and read the outcome from the block through the Rtd accessors. Reset comes
// before any other call, and the counters grow only after an enable followed by an activate.
constexpr std::uint64_t Second = 1'000'000'000u;
constexpr std::uint64_t T0 = 5 * Second;  // any clock reading; not 0, to catch "time zero" mix-ups

// A page of zeroed memory standing for a driver's block.
struct TPage {
  // The alignment lets Block() view the first bytes as a TRTDBlock, and the zeroes make a field
  // that nobody wrote read as 0.
  alignas(4096) unsigned char Bytes[4096] = {};
  TRTDBlock* Block() { return reinterpret_cast<TRTDBlock*>(Bytes); }
};

// Phase is in degrees and comes after the offset: Wave(Sine, 1, 1, 2, 90) at time 0 gives 2 + 1 *
// sin(90 degrees) = 3 V.
TGenerator Wave(TWaveKind kind, double amplitude, double frequency, double offset = 0, double phase = 0) {
  TGenerator g;
  g.Kind = kind;
  g.Amplitude = amplitude;
  g.Frequency = frequency;
  g.Offset = offset;
  g.Phase = phase;
  return g;
}

// Each case evaluates one generator at one moment. The ramp of amplitude 10 at 0.1 Hz has a period
// of 10 s, so 12.5 s lies a quarter into the second period: -10 + 0.25 * 20 = -5 V. For the square
// wave at 1000.7 s only the fraction 0.7 counts, which is the low half: 1 - 2 = -1 V.
TEST(Simulation, GeneratorValues) {
  // Kind is not set, so this case also pins that a default generator yields its Volts.
  TGenerator constant;
  constant.Volts = -2.5;
  TGenerator loop0, loop1, loop2;
  // loop0 keeps the default Range and must read the output count as signed over 10 V. Range 1
  // reads the same 16 bits as unsigned over 10 V, and range 2 as signed over 5 V, which is why
  // 65535 is full scale for loop1.
  loop0.Kind = loop1.Kind = loop2.Kind = TWaveKind::Loopback;
  loop1.Range = 1;
  loop2.Range = 2;
  struct TCase {
    const char* Name;
    TGenerator Generator;
    double Seconds;
    std::uint16_t DACount;
    double Volts;
  } const cases[] = {
      {"constant", constant, 12.0, 0, -2.5},
      {"sine at 0", Wave(TWaveKind::Sine, 5, 1), 0.0, 0, 0.0},
      {"sine at a quarter period", Wave(TWaveKind::Sine, 5, 1), 0.25, 0, 5.0},
      {"sine at three quarters, 2 Hz", Wave(TWaveKind::Sine, 5, 2), 0.375, 0, -5.0},
      {"sine with 90 degrees phase and offset", Wave(TWaveKind::Sine, 1, 1, 2, 90), 0.0, 0, 3.0},
      {"square, first half", Wave(TWaveKind::Square, 2, 1, 1), 0.2, 0, 3.0},
      {"square, second half", Wave(TWaveKind::Square, 2, 1, 1), 0.7, 0, -1.0},
      {"square, many periods on", Wave(TWaveKind::Square, 2, 1, 1), 1000.7, 0, -1.0},
      {"ramp start", Wave(TWaveKind::Ramp, 10, 0.1), 0.0, 0, -10.0},
      {"ramp middle", Wave(TWaveKind::Ramp, 10, 0.1), 5.0, 0, 0.0},
      {"ramp wraps after a period", Wave(TWaveKind::Ramp, 10, 0.1), 12.5, 0, -5.0},
      {"loopback code 0, full scale", loop0, 1.0, 32767, 10.0},
      {"loopback code 0, negative", loop0, 1.0, static_cast<std::uint16_t>(-32767), -10.0},
      {"loopback code 1 reads unsigned", loop1, 1.0, 65535, 10.0},
      {"loopback code 1, half", loop1, 1.0, 32768, 32768.0 / 65535.0 * 10.0},
      {"loopback code 2", loop2, 1.0, static_cast<std::uint16_t>(-16384), -16384.0 / 32767.0 * 5.0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_NEAR(GeneratorVolts(c.Generator, c.Seconds, c.DACount), c.Volts, 1e-9);
  }
}

// Offset 1 and amplitude 0.5 bound the values to 0.5 to 1.5 V. The second generator differs in its
// seed alone.
TEST(Simulation, NoiseStaysWithinItsAmplitudeAndRepeatsBySeed) {
  TGenerator noise = Wave(TWaveKind::Noise, 0.5, 0, 1.0);
  noise.Seed = 7;
  TGenerator other = noise;
  other.Seed = 8;
  double sum = 0;
  int differing = 0;
  for (int i = 0; i < 1000; ++i) {
    const double t = i * 0.01;
    const double v = GeneratorVolts(noise, t, 0);
    EXPECT_GE(v, 0.5);
    EXPECT_LE(v, 1.5);
    // Exact equality of doubles is meant: a value depends on seed and time, with no hidden state
    // that a second call would advance.
    EXPECT_EQ(v, GeneratorVolts(noise, t, 0));
    if (v != GeneratorVolts(other, t, 0)) ++differing;
    sum += v;
  }
  // The mean of 1000 values spread evenly over 1 V strays by about 0.009 V, so 0.05 leaves room
  // for chance but not for a lopsided generator.
  EXPECT_NEAR(sum / 1000, 1.0, 0.05);
  // Allows at most 9 of the 1000 moments at which both seeds give the same value.
  EXPECT_GT(differing, 990);
}

TEST(Simulation, NoiseOnEveryInputDrawsASequenceOfItsOwnThatRepeatsBySeed) {
  TSimConfig config;
  for (TCardConfig& card : config.Cards)
    for (TGenerator& input : card.Inputs) input = Wave(TWaveKind::Noise, 5, 0);
  // Writes the seed into the shared config, then runs a new simulation on a new page, so nothing
  // but the seed differs between two runs. The result is 20 scans, 1 ms apart, each a row of all
  // input counts.
  const auto scans = [&](std::uint32_t seed) {
    // All inputs get the same seed, so differences within a scan have to come from the card and
    // the channel.
    for (TCardConfig& card : config.Cards)
      for (TGenerator& input : card.Inputs) input.Seed = seed;
    TPage page;
    TSimulation sim(page.Block(), config);
    sim.Reset(T0);
    std::vector<std::vector<std::int16_t>> taken;
    for (int scan = 0; scan < 20; ++scan) {
      sim.Advance(T0 + scan * (Second / 1000));
      std::vector<std::int16_t> inputs;
      for (int card = 0; card < CardCount; ++card)
        for (int channel = 0; channel < ChannelCount; ++channel)
          inputs.push_back(Rtd::ADCounts(page.Block(), card, channel).Load());
      taken.push_back(inputs);
    }
    return taken;
  };
  const auto first = scans(3);
  EXPECT_EQ(first, scans(3)) << "the same seed, the same values";
  const auto other = scans(4);
  // A scan of 64 inputs has 64 * 63 / 2 = 2016 pairs, so 20 scans give 40320 pairs and a limit of
  // 403 equal ones.
  std::size_t same = 0, pairs = 0, seedSame = 0;
  for (std::size_t scan = 0; scan < first.size(); ++scan) {
    const std::vector<std::int16_t>& in = first[scan];
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == other[scan][i]) ++seedSame;
      for (std::size_t j = i + 1; j < in.size(); ++j, ++pairs)
        if (in[i] == in[j]) ++same;
    }
  }
  // Of 65536 counts apart, two inputs agree by chance in about 1 of 3277 pairs at 5 V.
  EXPECT_LT(same, pairs / 100) << "inputs that hold the same value in a scan";
  // The limit is 20 * 64 / 10 = 128 of 1280 comparisons.
  EXPECT_LT(seedSame, first.size() * 64 / 10) << "another seed, the same values";
}

// The scale is 3276.7 counts per volt with rounding to the nearest: 0.1 V is 327.67 and becomes
// 328. Values beyond the 16-bit range are clamped, so -11 V gives -32768 although -10 V gives
// -32767. NaN and huge values need their own handling before the cast, because C++ leaves the
// conversion of such a double to an integer undefined.
TEST(Simulation, VoltsToInputCounts) {
  struct TCase {
    double Volts;
    std::int16_t Count;
  } const cases[] = {
      {0.0, 0}, {10.0, 32767}, {-10.0, -32767}, {0.1, 328}, {-0.1, -328},
      {11.0, 32767}, {-11.0, -32768}, {1e300, 32767}, {-1e300, -32768}, {NAN, 0},
      {INFINITY, 32767}, {-INFINITY, -32768},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Volts);
    EXPECT_EQ(VoltsToADCount(c.Volts), c.Count);
  }
}

// The moving sources take the whole part of rate * seconds. Count: 10 * 2.55 = 25.5 gives 25, and
// 10 * 26 = 260 wraps to 4. Walk: 2 * 1.6 = 3.2 sets bit 3, and 2 * 4.5 = 9 wraps to bit 1.
// Pattern ignores the digital outputs, and loopback keeps their low byte.
TEST(Simulation, DigitalInputSources) {
  struct TCase {
    const char* Name;
    TDigInKind Kind;
    std::uint8_t Bits;
    double Rate;
    double Seconds;
    std::uint32_t DigOut;
    std::uint32_t Expected;
  } const cases[] = {
      {"pattern", TDigInKind::Pattern, 0x5A, 1, 3.0, 0xFFFF, 0x5A},
      {"count", TDigInKind::Count, 0, 10, 2.55, 0, 25},
      {"count wraps at 256", TDigInKind::Count, 0, 10, 26.0, 0, 4},
      {"walk", TDigInKind::Walk, 0, 2, 1.6, 0, 1u << 3},
      {"walk wraps at 8", TDigInKind::Walk, 0, 2, 4.5, 0, 1u << 1},
      {"loopback keeps bits 0 to 7", TDigInKind::Loopback, 0, 1, 0.0, 0xFFFF12C3u, 0xC3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDigInSource source;
    source.Kind = c.Kind;
    source.Bits = c.Bits;
    source.Rate = c.Rate;
    EXPECT_EQ(DigInValue(source, c.Seconds, c.DigOut), c.Expected);
  }
}

TEST(Simulation, ResetFillsTheHeaderAndPresentCardsOnly) {
  TPage page;
  // A fill other than 0 tells fields that Reset clears from fields that it never touches; on a
  // zeroed page both would look the same.
  std::memset(page.Bytes, 0xEE, sizeof page.Bytes);
  TSimConfig config;
  config.Fscan = 2000;
  config.Mainsf = 60;
  config.NCards = 2;
  TSimulation sim(page.Block(), config);
  sim.Reset(T0);
  TRTDBlock* b = page.Block();
  EXPECT_EQ(Rtd::Signature(b).Load(), 9999);
  EXPECT_EQ(Rtd::Fscan(b).Load(), 2000);
  EXPECT_EQ(Rtd::Mainsf(b).Load(), 60);
  EXPECT_EQ(Rtd::NCards(b).Load(), 2);
  EXPECT_EQ(Rtd::State(b).Load(), 0);
  EXPECT_EQ(Rtd::RunFlag(b).Load(), 0);
  EXPECT_EQ(Rtd::Port(b, 0).Load(), 0x300);
  EXPECT_EQ(Rtd::Port(b, 1).Load(), 0x310);
  // With two cards configured, card 2 is absent: its port, inputs and digital bits must be written
  // as 0 rather than left at the fill.
  EXPECT_EQ(Rtd::Port(b, 2).Load(), 0);
  // The default input is a constant of 0.1 V times the channel number, hence 0.5 V on channel 5.
  EXPECT_EQ(Rtd::ADCounts(b, 0, 5).Load(), VoltsToADCount(0.5));
  EXPECT_EQ(Rtd::ADCounts(b, 2, 5).Load(), 0);
  EXPECT_EQ(Rtd::DigInBits(b, 1).Load(), 0xA5u);
  EXPECT_EQ(Rtd::DigInBits(b, 3).Load(), 0u);
  // The reserved stretches are nobody's: the driver leaves them alone.
  EXPECT_EQ(page.Bytes[0], 0xEE);
  EXPECT_EQ(page.Bytes[40 + 102], 0xEE);
}

// Runs each list of requests against a fresh simulation and checks the returned status and the
// published state after every step. State is 0 when idle, 1 when enabled and 3 when running, and
// RunFlag is 1 only in state 3. Codes are written as numbers, so a change of their values shows up
// here.
TEST(Simulation, StateMachine) {
  // The steps are brace-initialized in this order: {2, 0, 1, 3, 1} sends code 2 with argument 0
  // and expects status 1, state 3 and RunFlag 1.
  struct TStep {
    std::uint32_t Code;
    std::uint32_t Argument;
    std::uint32_t Status;
    std::int32_t State;
    std::uint16_t RunFlag;
  };
  struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
  } const cases[] = {
      {"enable then activate", {{3, 1, 1, 1, 0}, {2, 0, 1, 3, 1}}},
      {"activate while idle is refused", {{2, 0, StatusNotEnabled, 0, 0}}},
      {"disable stops a run", {{3, 1, 1, 1, 0}, {2, 0, 1, 3, 1}, {3, 0, 1, 0, 0}}},
      {"enable while running keeps running", {{3, 1, 1, 1, 0}, {2, 0, 1, 3, 1}, {3, 1, 1, 3, 1}}},
      {"any non-zero argument enables", {{3, 7, 1, 1, 0}}},
      {"attach and update change nothing", {{1, 0, 1, 0, 0}, {4, 0, 1, 0, 0}}},
      {"unknown code", {{5, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0xFFFFFFFFu, 1, 0, 0, 0}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPage page;
    TSimulation sim(page.Block(), TSimConfig{});
    sim.Reset(T0);
    std::uint64_t now = T0;
    for (const TStep& step : c.Steps) {
      SCOPED_TRACE(step.Code);
      // Requests come 0.1 s apart, so time moves on between them.
      now += Second / 10;
      EXPECT_EQ(sim.Control(step.Code, step.Argument, now), step.Status);
      EXPECT_EQ(Rtd::State(page.Block()).Load(), step.State);
      EXPECT_EQ(Rtd::RunFlag(page.Block()).Load(), step.RunFlag);
    }
  }
}

TEST(Simulation, ClientsCannotOverwriteTheDriversState) {
  TPage page;
  TSimulation sim(page.Block(), TSimConfig{});
  sim.Reset(T0);
  sim.Control(DriverEnable, 1, T0);
  // The forged values are those of a running driver, while the simulation itself is only enabled.
  Rtd::State(page.Block()).Store(3);
  Rtd::RunFlag(page.Block()).Store(1);
  // An update changes no state of its own, so the correct values can only come from the
  // simulation's own copy being published again.
  sim.Control(DriverUpdate, 0, T0 + 1);
  EXPECT_EQ(Rtd::State(page.Block()).Load(), 1);
  EXPECT_EQ(Rtd::RunFlag(page.Block()).Load(), 0);
}

TEST(Simulation, CountersFollowRunningTimeOnly) {
  TPage page;
  TSimConfig config;
  config.Fscan = 10000;
  config.Cards[1].PulseRate = 2.5;
  TSimulation sim(page.Block(), config);
  TRTDBlock* b = page.Block();
  sim.Reset(T0);
  sim.Advance(T0 + 3 * Second);  // idle: nothing counts
  EXPECT_EQ(Rtd::ScanCount(b, 0).Load(), 0u);
  sim.Control(DriverEnable, 1, T0 + 3 * Second);
  sim.Control(DriverActivate, 0, T0 + 4 * Second);
  sim.Advance(T0 + 6 * Second + Second / 2);  // 2.5 s running
  EXPECT_EQ(Rtd::ScanCount(b, 0).Load(), 25000u);
  EXPECT_EQ(Rtd::ScanCount(b, 3).Load(), 25000u);
  // Card 0 has the default pulse rate: 100 per second for 2.5 s.
  EXPECT_EQ(Rtd::PulseCount(b, 0).Load(), 250u);
  EXPECT_EQ(Rtd::PulseCount(b, 1).Load(), 6u);  // 6.25 whole pulses
  // The stop itself counts up to its own time: running from 4 s to 7 s makes 30000 scans, although
  // the last Advance was at 6.5 s.
  sim.Control(DriverEnable, 0, T0 + 7 * Second);
  sim.Advance(T0 + 100 * Second);  // stopped: frozen
  EXPECT_EQ(Rtd::ScanCount(b, 0).Load(), 30000u);
  // A second run adds to the first: 30000 plus one second at 10000 is 40000, with the 93 idle
  // seconds left out.
  sim.Control(DriverEnable, 1, T0 + 100 * Second);
  sim.Control(DriverActivate, 0, T0 + 100 * Second);
  sim.Advance(T0 + 101 * Second + 1);  // a nanosecond short of one more scan is not a scan
  EXPECT_EQ(Rtd::ScanCount(b, 0).Load(), 40000u);
  // A clock that steps back does not run the counters back.
  sim.Advance(T0 + 50 * Second);
  EXPECT_EQ(Rtd::ScanCount(b, 0).Load(), 40000u);
}

// The scan counter starts 100 below 2^32, so 1000 scans end at 900. The pulse counter starts 16
// below, so 100 pulses end at 84.
TEST(Simulation, CountersWrapAs32BitCounters) {
  TPage page;
  TSimConfig config;
  config.Fscan = 1000;
  config.Cards[0].ScanStart = 0xFFFFFFFFu - 99;
  config.Cards[0].PulseStart = 0xFFFFFFF0u;
  config.Cards[0].PulseRate = 100;
  TSimulation sim(page.Block(), config);
  sim.Reset(T0);
  // The start values are published by Reset, before anything runs.
  EXPECT_EQ(Rtd::ScanCount(page.Block(), 0).Load(), 0xFFFFFFFFu - 99);
  sim.Control(DriverEnable, 1, T0);
  sim.Control(DriverActivate, 0, T0);
  sim.Advance(T0 + Second);
  EXPECT_EQ(Rtd::ScanCount(page.Block(), 0).Load(), 900u);
  EXPECT_EQ(Rtd::PulseCount(page.Block(), 0).Load(), 84u);
}

TEST(Simulation, LongRunsCountExactly) {
  // 50 days at 65535 scans/s: far beyond 2^32 scans, and beyond what one double multiplication
  // would keep exact in nanoseconds.
  TPage page;
  TSimConfig config;
  config.Fscan = 65535;
  TSimulation sim(page.Block(), config);
  // The clock starts at 0 here, so the time handed to Advance equals the running time.
  sim.Reset(0);
  sim.Control(DriverEnable, 1, 0);
  sim.Control(DriverActivate, 0, 0);
  const std::uint64_t fifty = 50ull * 86400 * Second + 123456789;
  sim.Advance(fifty);
  // Whole seconds and the remainder are multiplied separately, because the full nanosecond count
  // times 65535 is about 2.8e20 and does not fit 64 bits. The sum is 283111200000 + 8090 scans.
  const std::uint64_t scans = 50ull * 86400 * 65535 + 123456789ull * 65535 / Second;
  // After 65 wraps of the 32-bit counter, 3938333850 is left.
  EXPECT_EQ(Rtd::ScanCount(page.Block(), 0).Load(), static_cast<std::uint32_t>(scans));
}

TEST(Simulation, LoopbacksFollowTheOutputs) {
  TPage page;
  TSimConfig config;
  config.Cards[2].Inputs[4].Kind = TWaveKind::Loopback;
  config.Cards[2].Inputs[4].Range = 1;
  config.Cards[2].DigIn.Kind = TDigInKind::Loopback;
  TSimulation sim(page.Block(), config);
  TRTDBlock* b = page.Block();
  sim.Reset(T0);
  Rtd::DACounts(b, 2, 4).Store(32768);  // 5 V on code 1
  Rtd::ChangeDigOutBit(b, 2, 1, true);
  // Bit 9 lies above the eight digital inputs and must not show up; only bit 1 comes back, as
  // 0x02.
  Rtd::ChangeDigOutBit(b, 2, 9, true);
  // Nothing was enabled, so this also pins that inputs are brought up to date while the driver is
  // idle.
  sim.Advance(T0 + 1);
  EXPECT_EQ(Rtd::ADCounts(b, 2, 4).Load(), VoltsToADCount(32768.0 / 65535.0 * 10.0));
  EXPECT_EQ(Rtd::DigInBits(b, 2).Load(), 0x02u);
  EXPECT_EQ(Rtd::ADCounts(b, 2, 3).Load(), VoltsToADCount(0.3));  // its neighbour keeps its generator
}

TEST(Simulation, MoveCopiesEveryFieldAndGoesOnInTheNewBlock) {
  TPage first, second;
  TSimulation sim(first.Block(), TSimConfig{});
  sim.Reset(T0);
  sim.Control(DriverEnable, 1, T0);
  sim.Control(DriverActivate, 0, T0);
  // These four fields belong to the clients. Their distinct values show whether a move carries
  // them as well as the fields that the simulation writes.
  Rtd::CallBack(first.Block()).Store(0xCAFEF00Du);
  Rtd::DACounts(first.Block(), 3, 15).Store(0x1234);
  Rtd::DigOutBits(first.Block(), 1).Store(0xABCD0001u);
  Rtd::ActivateFlag(first.Block(), 2).Store(1);
  // Runs for a second first, so that the counters to be moved are not 0.
  sim.Advance(T0 + Second);
  sim.MoveTo(second.Block());
  EXPECT_EQ(sim.Block(), second.Block());
  // Every named field arrives; the reserved bytes are nobody's.
  unsigned char expected[sizeof(TRTDBlock)];
  // Both pages started zeroed, so the comparison can cover the reserved bytes too, whether or not
  // a move copies them.
  std::memcpy(expected, first.Bytes, sizeof expected);
  EXPECT_EQ(std::memcmp(expected, second.Bytes, sizeof expected), 0);
  // The count goes on from 1000 to 2000, so the running time survives the move.
  sim.Advance(T0 + 2 * Second);
  EXPECT_EQ(Rtd::ScanCount(second.Block(), 0).Load(), 2000u);
  EXPECT_EQ(Rtd::ScanCount(first.Block(), 0).Load(), 1000u);  // the old block is left behind
}

// By default the block is brought up to date at Fscan, so that a reader at the scan rate sees
// every scan, but never more than 1000 times a second.
TEST(Simulation, TheDefaultTickRateIsTheScanRateAtMostAThousand) {
  // A rate other than 0 is used as given, even above the scan rate: 10000 at 10 scans/s stays
  // 10000.
  struct TCase {
    std::uint16_t Fscan;
    double TickRate;
    double Used;
  } const cases[] = {{1000, 0, 1000}, {50, 0, 50}, {1, 0, 1}, {65535, 0, 1000}, {1000, 250, 250}, {10, 10000, 10000}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Fscan) + " " + std::to_string(c.TickRate));
    TSimConfig config;
    config.Fscan = c.Fscan;
    config.TickRate = c.TickRate;
    EXPECT_EQ(TickRateOf(config), c.Used);
  }
  EXPECT_EQ(TSimConfig().TickRate, 0.0);
}

// Each case applies one change to a default configuration, so a failure has a single cause, and
// the message must name the setting, card or input at fault.
TEST(Simulation, ConfigurationChecks) {
  struct TCase {
    const char* Name;
    void (*Change)(TSimConfig&);
    const char* Error;  // a part of the message; null: fine
  } const cases[] = {
      {"defaults", [](TSimConfig&) {}, nullptr},
      {"no scans", [](TSimConfig& c) { c.Fscan = 0; }, "fscan"},
      {"no cards", [](TSimConfig& c) { c.NCards = 0; }, "ncards"},
      {"five cards", [](TSimConfig& c) { c.NCards = 5; }, "ncards"},
      {"tick rate 0: at the scan rate", [](TSimConfig& c) { c.TickRate = 0; }, nullptr},
      {"negative tick rate", [](TSimConfig& c) { c.TickRate = -1; }, "tick_rate"},
      {"tick rate NaN", [](TSimConfig& c) { c.TickRate = NAN; }, "tick_rate"},
      {"negative pulses", [](TSimConfig& c) { c.Cards[2].PulseRate = -1; }, "card 2"},
      {"infinite volts", [](TSimConfig& c) { c.Cards[0].Inputs[9].Volts = INFINITY; }, "ad9"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSimConfig config;
    c.Change(config);
    const Platform::TStatus checked = CheckConfig(config);
    if (c.Error == nullptr) {
      EXPECT_TRUE(checked) << checked.Error().Message;
    } else {
      // Has to stop here on failure: the message below exists only if the check failed.
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.Error().Message.find(c.Error), std::string::npos) << checked.Error().Message;
    }
  }
}

}  // namespace
