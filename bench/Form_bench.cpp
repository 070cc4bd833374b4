// Form_bench.cpp - storing and loading a form of many TKM2208 components: the time per component, and loading against reading the file's bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "KM2208.h"
#include "Register.h"
#include "vcl/ClassRegistry.h"
#include "vcl/form/FormStreams.h"
#include "vcl/Forms.h"

// The goal is a cost linear in the number of components: each benchmark runs for 100, 1,000
// and 10,000 components and reports the time per component ("per component") and the fitted
// complexity. Loading a form of 10,000 components (about 14 MB of text) is set against reading
// the same file's bytes (ReadFile), which every load must do first. There is no driver: loading
// limits and caches every output, as it does in the designer on a machine without cards.
namespace {

// The classes registered once for the whole run.
void RegisterClasses() {
  static const bool registered = [] {
    Vcl::RegisterClass(Vcl::TForm::ClassInfo);
    Register();
    return true;
  }();
  (void)registered;
}

// A form with `count` components, each with some outputs set.
std::unique_ptr<Vcl::TForm> MakeForm(int count) {
  RegisterClasses();
  auto form = std::make_unique<Vcl::TForm>(nullptr);
  form->SetName("Form1");
  for (int i = 0; i < count; ++i) {
    auto* card = new KM2208::TKM2208(form.get());
    card->SetName("KM2208_" + std::to_string(i + 1));
    card->SetBounds(8 + i % 100, 8 + i / 100, 24, 24);
    card->SelectCard(i % 4);
    for (int channel = 0; channel < 16; ++channel) {
      card->GetAnalogOut()->SetOutput(channel, (i + channel) * 0.001 - 5.0);
      card->GetDigitalOut()->SetOutput(channel, (i + channel) % 3 == 0);
    }
  }
  return form;
}

std::string FormText(int count) {
  auto form = MakeForm(count);
  auto text = Vcl::WriteFormText(*form);
  return text ? *text : std::string();
}

// The temporary form files, removed when the program ends.
struct TFormFiles {
  std::vector<std::filesystem::path> Paths;
  ~TFormFiles() {
    for (const std::filesystem::path& path : Paths) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }
};

// The stored form of `count` components in a temporary file, written when it is not there.
std::string FormFile(int count) {
  static TFormFiles files;
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("km2208-form-bench-" + std::to_string(count) + "-" + std::to_string(getpid()) + ".txt");
  if (!std::filesystem::exists(path)) {
    files.Paths.push_back(path);
    const std::string text = FormText(count);
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    if (file != nullptr) {
      std::fwrite(text.data(), 1, text.size(), file);
      std::fclose(file);
    }
  }
  return path.string();
}

void PerComponent(benchmark::State& state) {
  state.SetComplexityN(state.range(0));
  state.counters["per component"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}

void BM_StoreForm(benchmark::State& state) {
  const auto form = MakeForm(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = Vcl::WriteFormText(*form);
    if (!text) {
      state.SkipWithError(text.Error().Describe().c_str());
      break;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  PerComponent(state);
}
BENCHMARK(BM_StoreForm)->RangeMultiplier(10)->Range(100, 10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_LoadForm(benchmark::State& state) {
  RegisterClasses();
  const std::string path = FormFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto form = std::make_unique<Vcl::TForm>(nullptr);
    const Platform::TStatus loaded = Vcl::ReadFormFile(*form, path);
    if (!loaded) {
      state.SkipWithError(loaded.Error().Describe().c_str());
      break;
    }
    benchmark::DoNotOptimize(form->GetComponentCount());
    // Freeing the components is not loading.
    state.PauseTiming();
    form.reset();
    state.ResumeTiming();
  }
  PerComponent(state);
}
BENCHMARK(BM_LoadForm)->RangeMultiplier(10)->Range(100, 10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// What every load does first: the file's bytes into memory.
void BM_ReadFile(benchmark::State& state) {
  const std::string path = FormFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = Vcl::ReadFormFileText(path);
    if (!text) {
      state.SkipWithError(text.Error().Describe().c_str());
      break;
    }
    benchmark::DoNotOptimize(text);
  }
  PerComponent(state);
}
BENCHMARK(BM_ReadFile)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
