// Conversion_bench.cpp - the cost of ADVoltage, DAVoltage and SetDAVoltage per call.
// Against a bare scaled load and store.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <sys/mman.h>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "BlockAccess.h"
#include "Dravik.h"

// Every figure here is per call of a function that is not inlined, so that the baselines pay
// the same call, null test and 16-bit load or store as the conversions do; the difference is
// the arithmetic. The counts come from all over the range and the volts from all over -10 to
// +10 V, so that the work that depends on the data (signs, ties, limits to the span) meets the
// mixture it meets in use; each is measured with the same counts or volts on every sweep
// (fresh:0) and with new ones on every sweep (fresh:1). At the end the run prints each
// conversion's time against its baseline's, measured side by side in the same run. The x87
// functions are the other way to exactness, kept here for comparison.
namespace {

constexpr int Positions = Rtd::CardCount * Rtd::ChannelCount;

// A block for the benchmarks, not owned by any driver, with counts and range codes 0 to 2.
class TBenchBlock {
public:
  TBenchBlock() {
    void* memory = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    FBlock = static_cast<TRTDBlock*>(memory);
    std::uint32_t seed = 12345;
    for (int card = 0; card < Rtd::CardCount; ++card)
      for (int channel = 0; channel < Rtd::ChannelCount; ++channel) {
        seed = seed * 1664525u + 1013904223u;
        Rtd::ADCounts(FBlock, card, channel).Store(static_cast<std::int16_t>(seed >> 16));
        Rtd::DACounts(FBlock, card, channel).Store(static_cast<std::uint16_t>(seed >> 8));
        DACRanges[card][channel] = static_cast<std::uint8_t>(channel % 3);
      }
    RTD = FBlock;
  }
  ~TBenchBlock() {
    RTD = nullptr;
    munmap(FBlock, 4096);
  }

private:
  TRTDBlock* FBlock;
};

// The baseline: what a conversion done wholly in double costs.
__attribute__((noinline)) double PlainScaledLoad(std::int32_t card, std::int32_t channel) {
  TRTDBlock* const block = RTD;
  if (block == nullptr) return 0.0;
  return Rtd::ADCounts(block, card, channel).Load() * (10.0 / 32767.0);
}

#if defined(__x86_64__) || defined(__i386__)
// The other way to exactness: the x87 itself, with its control word set to 64-bit precision
// and round-to-nearest around the arithmetic and put back after it. The whole sequence is in
// one asm statement so that no compiler-scheduled operation can fall outside the switch.
struct TX87Constant {
  std::uint64_t Significand;
  std::uint16_t SignAndExponent;
};
const TX87Constant X87OneBy32767 = {0x8001000200040008u, 0x3FFF - 15};
const TX87Constant X87OneTenth = {0xCCCCCCCCCCCCCCCDu, 0x3FFF - 4};
const float X87Ten = 10.0f;
const float X87FullScale = 32767.0f;

// Saves the control word in %[saved] and switches to 64-bit precision, round to nearest,
// through %[working]; "fldcw %[saved]" puts it back.
#define KM_X87_EXTENDED_PRECISION   \
  "fnstcw %[saved]\n\t"             \
  "movzwl %[saved], %%eax\n\t"      \
  "andl $0xF0FF, %%eax\n\t"         \
  "orl $0x0300, %%eax\n\t"          \
  "movw %%ax, %[working]\n\t"       \
  "fldcw %[working]\n\t"

__attribute__((noinline)) double X87ADVoltage(std::int32_t card, std::int32_t channel) {
  TRTDBlock* const block = RTD;
  if (block == nullptr) return 0.0;
  const std::int16_t count = Rtd::ADCounts(block, card, channel).Load();
  std::uint16_t saved, working;
  double result;
  asm volatile(
      KM_X87_EXTENDED_PRECISION
      "filds %[count]\n\t"
      "fldt %[reciprocal]\n\t"
      "fmulp\n\t"
      "fmuls %[scale]\n\t"
      "fstpl %[result]\n\t"
      "fldcw %[saved]\n\t"
      : [saved] "=m"(saved), [working] "=m"(working), [result] "=m"(result)
      : [count] "m"(count), [reciprocal] "m"(X87OneBy32767), [scale] "m"(X87Ten)
      : "eax", "cc", "st", "st(1)");
  return result;
}

// The same arithmetic without the control-word switch, to show what the switch costs.
__attribute__((noinline)) double X87ADVoltageNoSwitch(std::int32_t card, std::int32_t channel) {
  TRTDBlock* const block = RTD;
  if (block == nullptr) return 0.0;
  const std::int16_t count = Rtd::ADCounts(block, card, channel).Load();
  double result;
  asm volatile(
      "filds %[count]\n\t"
      "fldt %[reciprocal]\n\t"
      "fmulp\n\t"
      "fmuls %[scale]\n\t"
      "fstpl %[result]\n\t"
      : [result] "=m"(result)
      : [count] "m"(count), [reciprocal] "m"(X87OneBy32767), [scale] "m"(X87Ten)
      : "cc", "st", "st(1)");
  return result;
}

// SetDAVoltage for code 0 on the x87, with the same switch.
__attribute__((noinline)) std::uint16_t X87SetDAVoltage(std::int32_t card, std::int32_t channel, double volts) {
  TRTDBlock* const block = RTD;
  if (block == nullptr) return 0;
  if (volts != volts) return Rtd::DACounts(block, card, channel).Load();
  if (volts < -10.0) volts = -10.0;
  if (volts > 10.0) volts = 10.0;
  std::uint16_t saved, working;
  std::int32_t count;
  asm volatile(
      KM_X87_EXTENDED_PRECISION
      "fldl %[volts]\n\t"
      "fmuls %[fullScale]\n\t"
      "fldt %[fraction]\n\t"
      "fmulp\n\t"
      "fistpl %[count]\n\t"
      "fldcw %[saved]\n\t"
      : [saved] "=m"(saved), [working] "=m"(working), [count] "=m"(count)
      : [volts] "m"(volts), [fullScale] "m"(X87FullScale), [fraction] "m"(X87OneTenth)
      : "eax", "cc", "st", "st(1)");
  const Rtd::TField<std::uint16_t> field = Rtd::DACounts(block, card, channel);
  field.Store(static_cast<std::uint16_t>(count));
  return field.Load();
}
#endif

// Counts for the inputs and outputs, from all over the range; a sweep takes the next 64.
struct TCountList {
  static constexpr int Sweeps = 1024;
  std::uint16_t Counts[Sweeps][Positions];
  TCountList() {
    std::uint32_t seed = 4711;
    for (auto& sweep : Counts)
      for (std::uint16_t& count : sweep) {
        seed = seed * 1664525u + 1013904223u;
        count = static_cast<std::uint16_t>(seed >> 16);
      }
  }
};
const TCountList CountList;

// With argument 1 the counts change before every sweep, as measured inputs do, at the cost
// of 64 stores per sweep for the baseline and the conversions alike; with 0 they stay.
void Refresh(const benchmark::State& state, int& sweep) {
  if (state.range(0) == 0) return;
  TRTDBlock* const block = RTD;
  const std::uint16_t* counts = CountList.Counts[sweep];
  for (int position = 0; position < Positions; ++position) {
    Rtd::ADCounts(block, position / Rtd::ChannelCount, position % Rtd::ChannelCount)
        .Store(static_cast<std::int16_t>(counts[position]));
    Rtd::DACounts(block, position / Rtd::ChannelCount, position % Rtd::ChannelCount).Store(counts[position]);
  }
  sweep = (sweep + 1) % TCountList::Sweeps;
}

// Calls `convert` for every card and channel in turn.
template <typename TConvert>
void ReadEveryPosition(benchmark::State& state, TConvert convert) {
  TBenchBlock block;
  int sweep = 0;
  for (auto _ : state) {
    Refresh(state, sweep);
    for (int position = 0; position < Positions; ++position)
      benchmark::DoNotOptimize(convert(position / Rtd::ChannelCount, position % Rtd::ChannelCount));
  }
  state.SetItemsProcessed(state.iterations() * Positions);
}

// Volts spread over -10 to +10 V, the same lists for every writer; a sweep takes the next 64.
struct TVoltList {
  static constexpr int Sweeps = 1024;
  double Volts[Sweeps][Positions];
  TVoltList() {
    std::uint32_t seed = 777;
    for (auto& sweep : Volts)
      for (double& volts : sweep) {
        seed = seed * 1664525u + 1013904223u;
        volts = (static_cast<double>(seed >> 8) / 16777216.0) * 20.0 - 10.0;
      }
  }
};
const TVoltList VoltList;

// With argument 1 each sweep writes the next 64 volts of the list; with 0 always the first.
template <typename TWrite>
void WriteEveryPosition(benchmark::State& state, TWrite write) {
  TBenchBlock block;
  const int step = state.range(0) == 0 ? 0 : 1;
  int sweep = 0;
  for (auto _ : state) {
    const double* volts = VoltList.Volts[sweep];
    for (int position = 0; position < Positions; ++position)
      benchmark::DoNotOptimize(write(position / Rtd::ChannelCount, position % Rtd::ChannelCount, volts[position]));
    sweep = (sweep + step) % TVoltList::Sweeps;
  }
  state.SetItemsProcessed(state.iterations() * Positions);
}

// The bare write: scaled, rounded to nearest by the hardware, stored, read back. No test for
// NaN and no limit to a span; volts out of range give whatever the rounding instruction gives.
__attribute__((noinline)) std::uint16_t PlainScaledStore(std::int32_t card, std::int32_t channel, double volts) {
  TRTDBlock* const block = RTD;
  if (block == nullptr) return 0;
  const Rtd::TField<std::uint16_t> field = Rtd::DACounts(block, card, channel);
#if defined(__SSE2__)
  const int count = _mm_cvtsd_si32(_mm_set_sd(volts * 3276.7));
#else
  const auto count = static_cast<int>(std::lrint(volts * 3276.7));
#endif
  field.Store(static_cast<std::uint16_t>(count));
  return field.Load();
}

void BM_PlainScaledLoad(benchmark::State& state) { ReadEveryPosition(state, PlainScaledLoad); }
void BM_ADVoltage(benchmark::State& state) { ReadEveryPosition(state, ADVoltage); }
void BM_DAVoltage(benchmark::State& state) { ReadEveryPosition(state, DAVoltage); }
void BM_PlainScaledStore(benchmark::State& state) { WriteEveryPosition(state, PlainScaledStore); }
void BM_SetDAVoltage(benchmark::State& state) { WriteEveryPosition(state, SetDAVoltage); }
BENCHMARK(BM_PlainScaledLoad)->ArgName("fresh")->Arg(0)->Arg(1);
BENCHMARK(BM_ADVoltage)->ArgName("fresh")->Arg(0)->Arg(1);
BENCHMARK(BM_DAVoltage)->ArgName("fresh")->Arg(0)->Arg(1);
BENCHMARK(BM_PlainScaledStore)->ArgName("fresh")->Arg(0)->Arg(1);
BENCHMARK(BM_SetDAVoltage)->ArgName("fresh")->Arg(0)->Arg(1);

#if defined(__x86_64__) || defined(__i386__)
void BM_X87ADVoltage(benchmark::State& state) { ReadEveryPosition(state, X87ADVoltage); }
void BM_X87ADVoltageNoSwitch(benchmark::State& state) { ReadEveryPosition(state, X87ADVoltageNoSwitch); }
void BM_X87SetDAVoltage(benchmark::State& state) { WriteEveryPosition(state, X87SetDAVoltage); }
BENCHMARK(BM_X87ADVoltage)->ArgName("fresh")->Arg(0)->Arg(1);
BENCHMARK(BM_X87ADVoltageNoSwitch)->ArgName("fresh")->Arg(0)->Arg(1);
BENCHMARK(BM_X87SetDAVoltage)->ArgName("fresh")->Arg(0)->Arg(1);
#endif

// The console's report, and after it each conversion's time per call against its baseline's
// from the same run (the least over repetitions, when there are several).
class TRatioReporter : public benchmark::ConsoleReporter {
public:
  TRatioReporter() : benchmark::ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double nanoseconds =
          run.GetAdjustedRealTime() * NanosecondsPer(run.time_unit) / static_cast<double>(Positions);
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      const auto known = FPerCall.find(name);
      if (known == FPerCall.end() || nanoseconds < known->second) FPerCall[name] = nanoseconds;
    }
  }

  void Finalize() override {
    struct TPair {
      const char* Conversion;
      const char* Baseline;
      double Goal;
    };
    const TPair pairs[] = {
        {"BM_ADVoltage", "BM_PlainScaledLoad", 1.3},      {"BM_DAVoltage", "BM_PlainScaledLoad", 1.3},
        {"BM_SetDAVoltage", "BM_PlainScaledStore", 1.5},  {"BM_X87ADVoltage", "BM_PlainScaledLoad", 0},
        {"BM_X87SetDAVoltage", "BM_PlainScaledStore", 0},
    };
    std::ostream& out = GetOutputStream();
    bool header = false;
    for (const TPair& pair : pairs)
      for (const char* args : {"fresh:0", "fresh:1"}) {
        const auto conversion = FPerCall.find(std::string(pair.Conversion) + "/" + args);
        const auto baseline = FPerCall.find(std::string(pair.Baseline) + "/" + args);
        if (conversion == FPerCall.end() || baseline == FPerCall.end()) continue;
        if (!header) {
          out << "\nPer call, against the baseline of the same run:\n";
          header = true;
        }
        char line[160];
        std::snprintf(line, sizeof line, "%-28s %6.2f ns  %-28s %6.2f ns  ratio %5.2f", (conversion->first).c_str(),
                      conversion->second, (baseline->first).c_str(), baseline->second,
                      conversion->second / baseline->second);
        out << line;
        if (pair.Goal > 0) out << "  (goal " << pair.Goal << ")";
        out << "\n";
      }
    benchmark::ConsoleReporter::Finalize();
  }

private:
  static double NanosecondsPer(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1.0;
    }
  }

  std::map<std::string, double> FPerCall;
};

}  // namespace

// Its own main, for the reporter; the one in the benchmark_main library, an archive, is then
// not linked in.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

