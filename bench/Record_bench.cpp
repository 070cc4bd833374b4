// Record_bench.cpp - dravik record's files.
// Bytes a scan of 16 inputs in HDF5 against CSV, the tool's CPU use at 1 kHz on 4 cards, and the writer's
// memory over an hour of rows.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "RecordFile.h"

namespace {

using namespace std::chrono_literals;

std::string TempFolder(const char* name) {
  std::string pattern = std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  chmod(pattern.c_str(), 0700);
  return pattern;
}

Tool::TRecordLayout Layout(int cards, double rate) {
  Tool::TRecordLayout layout;
  for (int card = 0; card < cards; ++card) {
    Tool::TCardChannels channels{card, {}};
    for (int channel = 0; channel < 16; ++channel) channels.Channels.push_back(channel);
    layout.Channels.push_back(channels);
  }
  layout.Fscan = 1000;
  layout.Rate = rate;
  layout.RowsAsked = 1;
  layout.StartUtc = "2027-01-01T00:00:00.000000Z";
  layout.DriverRoute = "the benchmark";
  return layout;
}

// Rows as a card gives them: volts of 16-bit counts (10 V over 32768 counts), each input a slow
// sine of its own with a few counts of noise, as a measured signal is; or, for `noise`, counts
// spread over the whole range (the worst for compression).
class TRows {
public:
  TRows(int cards, bool noise) : FCards(cards), FNoise(noise) {
    FRow.Bits.assign(static_cast<std::size_t>(cards), 0xA5);
    FRow.Pulses.assign(static_cast<std::size_t>(cards), 0);
  }
  const Tool::TRecordRow& Next() {
    FRow.TimeSeconds = static_cast<double>(FIndex) / 1000.0;
    FRow.Scans = FIndex;
    FRow.WallMicroseconds = 1798761600000000LL + static_cast<std::int64_t>(FIndex) * 1000 + FJitter(FRandom);
    FRow.WallText = "2027-01-01T00:00:00.000000Z";
    FRow.Volts.clear();
    for (int card = 0; card < FCards; ++card) {
      for (int channel = 0; channel < 16; ++channel) {
        double counts = 0;
        if (FNoise) {
          counts = FWide(FRandom);
        } else {
          const double phase = 2 * M_PI * (0.5 + 0.1 * channel) * static_cast<double>(FIndex) / 1000.0;
          counts = std::round(8000.0 * std::sin(phase + card) + FSmall(FRandom));
        }
        FRow.Volts.push_back(counts * 10.0 / 32768.0);
      }
      FRow.Pulses[static_cast<std::size_t>(card)] = static_cast<std::int32_t>(FIndex / 10);
    }
    ++FIndex;
    return FRow;
  }

private:
  int FCards;
  bool FNoise;
  std::uint64_t FIndex = 0;
  Tool::TRecordRow FRow;
  std::mt19937 FRandom{7};
  std::normal_distribution<double> FSmall{0.0, 3.0};
  std::uniform_int_distribution<int> FWide{-32768, 32767};
  std::uniform_int_distribution<std::int64_t> FJitter{0, 80};
};

std::uintmax_t Write(const std::string& path, bool hdf5, int cards, bool noise, long long rows) {
  const Tool::TRecordLayout layout = Layout(cards, 1000.0);
  auto file = hdf5 ? Tool::OpenHdf5Recording(path, layout, true) : Tool::OpenCsvRecording(path, layout);
  if (!file) throw std::runtime_error(file.Error().Describe());
  TRows source(cards, noise);
  for (long long row = 0; row < rows; ++row)
    if (!(*file)->Append(source.Next())) throw std::runtime_error("append failed");
  Tool::TRecordCounts counts;
  counts.Ended = "done";
  if (!(*file)->Finish(counts)) throw std::runtime_error("finish failed");
  return std::filesystem::file_size(path);
}

// Bytes a scan of one card's 16 inputs (with its time, scans, clock, bits and pulses): a minute
// at 1 kHz, HDF5 against CSV. Argument 0: measured-like signals; 1: noise over the whole range.
void BM_BytesPerScan(benchmark::State& state) {
  const bool noise = state.range(0) == 1;
  const std::string folder = TempFolder("dravik-record-bench");
  constexpr long long Rows = 60000;
  double hdf5 = 0, csv = 0;
  for (auto _ : state) {
    hdf5 = static_cast<double>(Write(folder + "/rows.h5", true, 1, noise, Rows)) / Rows;
    csv = static_cast<double>(Write(folder + "/rows.csv", false, 1, noise, Rows)) / Rows;
  }
  std::filesystem::remove_all(folder);
  state.counters["hdf5_bytes_per_scan"] = hdf5;
  state.counters["csv_bytes_per_scan"] = csv;
  state.counters["hdf5_over_csv"] = hdf5 / csv;
  state.SetLabel(noise ? "noise over the whole range" : "sines with a few counts of noise");
}
BENCHMARK(BM_BytesPerScan)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The writer's memory over an hour of rows at 1 kHz of 16 inputs (3.6 million rows, written as
// fast as it takes them): resident memory after a minute's rows, after ten minutes' (the caches
// filled) and after the hour's.
void BM_MemoryOverAnHour(benchmark::State& state) {
  const std::string folder = TempFolder("dravik-record-bench");
  constexpr long long Minute = 60000;
  double afterMinute = 0, afterTen = 0, afterHour = 0, bytes = 0;
  for (auto _ : state) {
    const Tool::TRecordLayout layout = Layout(1, 1000.0);
    auto file = Tool::OpenHdf5Recording(folder + "/hour.h5", layout, true);
    if (!file) throw std::runtime_error(file.Error().Describe());
    TRows source(1, false);
    for (long long row = 0; row < 60 * Minute; ++row) {
      if (!(*file)->Append(source.Next())) throw std::runtime_error("append failed");
      if (row + 1 == Minute) afterMinute = static_cast<double>(ResidentBytes());
      if (row + 1 == 10 * Minute) afterTen = static_cast<double>(ResidentBytes());
    }
    afterHour = static_cast<double>(ResidentBytes());
    Tool::TRecordCounts counts;
    if (!(*file)->Finish(counts)) throw std::runtime_error("finish failed");
    bytes = static_cast<double>(std::filesystem::file_size(folder + "/hour.h5"));
  }
  std::filesystem::remove_all(folder);
  state.counters["resident_MiB_after_a_minute"] = afterMinute / (1 << 20);
  state.counters["resident_MiB_after_an_hour"] = afterHour / (1 << 20);
  state.counters["resident_MiB_after_ten_minutes"] = afterTen / (1 << 20);
  state.counters["growth_MiB_from_ten_minutes_on"] = (afterHour - afterTen) / (1 << 20);
  state.counters["file_MiB"] = bytes / (1 << 20);
}
BENCHMARK(BM_MemoryOverAnHour)->Iterations(1)->Unit(benchmark::kMillisecond);

// The tool itself: dravik record of all 64 inputs of 4 cards at 1 kHz against dravikd (each input
// its own noise), its CPU time over 5 s of recording in percent of one core. Argument 1: HDF5; 0: CSV.
void BM_RecordCpu(benchmark::State& state) {
  const bool hdf5 = state.range(0) == 1;
  const std::string folder = TempFolder("dravik-record-bench");
  std::vector<std::string> daemon{DRAVIKD_PATH, "--device-dir", folder, "--cards", "4"};
  for (int card = 0; card < 4; ++card)
    for (int channel = 0; channel < 16; ++channel) {
      daemon.push_back("--ad");
      daemon.push_back(std::to_string(card) + "." + std::to_string(channel) +
                       "=noise amplitude=5 seed=" + std::to_string(card * 16 + channel + 1));
    }
  double percent = 0;
  for (auto _ : state) {
    Bench::TChild dravikd(daemon, folder, folder + "/dravikd.out", Bench::TErrors::IntoOutput);
    for (int wait = 0; wait < 500 && !std::filesystem::exists(folder + "/DRAVIK.VXD"); ++wait)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    const std::string file = folder + (hdf5 ? "/rows.h5" : "/rows.csv");
    std::filesystem::remove(file);
    Bench::TChild tool({DRAVIK_TOOL_PATH, "record", "--channels", "0:0-15", "1:0-15", "2:0-15", "3:0-15", "--rate",
                        "1000", "--duration", "60", "--activate", hdf5 ? "--hdf5" : "--csv", file},
                       folder, folder + "/tool.out", Bench::TErrors::IntoOutput);
    std::this_thread::sleep_for(1s);  // past its start
    const double before = Bench::CpuNanoseconds(tool.Pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    percent = (Bench::CpuNanoseconds(tool.Pid()) - before) / 1e9 / seconds * 100.0;
  }
  std::filesystem::remove_all(folder);
  state.counters["cpu_percent_of_a_core"] = percent;
  state.SetLabel(hdf5 ? "HDF5" : "CSV");
}
BENCHMARK(BM_RecordCpu)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
