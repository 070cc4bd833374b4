// Channel_bench.cpp - a command request round trip on the in-process driver.
// One field read, accessor against plain load.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "BlockAccess.h"
#include "Dravik.h"

namespace {

// Loads the units on the in-process simulated driver for the length of one benchmark.
class TSimulatedLibrary {
public:
  TSimulatedLibrary() {
    setenv("DRAVIK_SIMULATE", "1", 1);
    setenv("DRAVIK_DEVICE_DIR", "/nonexistent/dravik-bench", 1);
    // The settings load must not touch the user's own registry file.
    FRegistry = std::filesystem::temp_directory_path() / ("dravik-bench-" + std::to_string(getpid()) + ".reg");
    setenv("DRAVIK_REGISTRY", FRegistry.c_str(), 1);
    Initialize();
  }
  ~TSimulatedLibrary() {
    Finalize();
    std::error_code ignored;
    std::filesystem::remove(FRegistry, ignored);
    std::filesystem::remove(FRegistry.string() + ".lock", ignored);
  }

private:
  std::filesystem::path FRegistry;
};

void BM_RequestRoundTrip(benchmark::State& state) {
  TSimulatedLibrary library;
  if (RTD == nullptr) {
    state.SkipWithError("no simulated block");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(DravikUpdate());
}
BENCHMARK(BM_RequestRoundTrip);

// Both read Cards[1].ScanCount once per iteration; the clobber keeps the compiler from
// hoisting the plain load out of the loop, as it would for memory it thinks unchanged.
void BM_FieldReadAccessor(benchmark::State& state) {
  TSimulatedLibrary library;
  TRTDBlock* block = RTD;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Rtd::ScanCount(block, 1).Load());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FieldReadAccessor);

void BM_FieldReadPlain(benchmark::State& state) {
  TSimulatedLibrary library;
  TRTDBlock* block = RTD;
  for (auto _ : state) {
    benchmark::DoNotOptimize(block->Cards[1].ScanCount);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FieldReadPlain);

void BM_DigOutBitChange(benchmark::State& state) {
  TSimulatedLibrary library;
  TRTDBlock* block = RTD;
  int bit = 0;
  for (auto _ : state) {
    Rtd::ChangeDigOutBit(block, 1, bit, (bit & 1) != 0);
    bit = (bit + 1) & 15;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DigOutBitChange);

}  // namespace
