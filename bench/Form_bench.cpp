// Form_bench.cpp - storing and loading a form of many TKM2208 components in both formats.
// The time per component, loading against reading the file's bytes, and the peak memory of a load against the
// file's size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KM2208.h"
#include "Register.h"
#include "platform/base/FileReplace.h"
#include "vcl/ClassRegistry.h"
#include "vcl/form/FormStreams.h"
#include "vcl/form/FormText.h"
#include "vcl/Forms.h"

// The goal is a cost linear in the number of components: each benchmark runs for 100, 1,000
// and 10,000 components and reports the time per component ("per component") and the fitted
// complexity. Loading a form of 10,000 components (about 14 MB of text) is set against reading
// the same file's bytes (ReadFile), which every load must do first. There is no driver: loading
// limits and caches every output, as it does in the designer on a machine without cards.
// Goals: a load of 10,000 components under 250 ms, and its peak memory (LoadPeakMemory, measured
// in a child process of its own) at most 8 times the file's size; a conversion of that form
// either way at most half the time of Free Pascal's own (ConvertForm), and its peak memory
// (ConvertPeakMemory) little more than the file's.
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

using Vcl::FormText::TFormat;

std::string FormBytes(int count, TFormat format) {
  auto form = MakeForm(count);
  auto bytes = Vcl::WriteForm(*form, format);
  return bytes ? *bytes : std::string();
}

const char* Extension(TFormat format) { return format == TFormat::Binary ? ".dfm" : ".txt"; }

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
std::string FormFile(int count, TFormat format = TFormat::Text) {
  static TFormFiles files;
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("km2208-form-bench-" + std::to_string(count) + "-" + std::to_string(getpid()) + Extension(format));
  if (!std::filesystem::exists(path)) {
    files.Paths.push_back(path);
    const std::string text = FormBytes(count, format);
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

TFormat FormatOf(const benchmark::State& state) { return state.range(1) != 0 ? TFormat::Binary : TFormat::Text; }

void Arguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"components", "binary"});
  for (const int binary : {0, 1})
    for (const int count : {100, 1000, 10000}) benchmark->Args({count, binary});
}

void BM_StoreForm(benchmark::State& state) {
  const auto form = MakeForm(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = Vcl::WriteForm(*form, FormatOf(state));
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
BENCHMARK(BM_StoreForm)->Apply(Arguments)->Unit(benchmark::kMillisecond);

void BM_LoadForm(benchmark::State& state) {
  RegisterClasses();
  const std::string path = FormFile(static_cast<int>(state.range(0)), FormatOf(state));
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
BENCHMARK(BM_LoadForm)->Apply(Arguments)->Unit(benchmark::kMillisecond);

// The check alone that every load makes first (the whole form against the tables, nothing
// built): what a load costs beyond building the components and running their writers.
void BM_CheckForm(benchmark::State& state) {
  RegisterClasses();
  const auto text = Vcl::ReadFormFileText(FormFile(static_cast<int>(state.range(0)), FormatOf(state)));
  Vcl::TForm form(nullptr);
  for (auto _ : state) {
    const Platform::TStatus checked = Vcl::CheckFormText(form, *text, "bench");
    if (!checked) {
      state.SkipWithError(checked.Error().Describe().c_str());
      break;
    }
  }
  PerComponent(state);
}
BENCHMARK(BM_CheckForm)->Args({10000, 0})->Args({10000, 1})->ArgNames({"components", "binary"})
    ->Unit(benchmark::kMillisecond);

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

std::size_t StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    std::size_t kilobytes = 0;
    if (word == key && status >> kilobytes) return kilobytes * 1024;
  }
  return 0;
}

// The most memory `work` takes above what the process held before, in a child process of its
// own; negative when the work failed or the child gave no answer.
double PeakBytesInChild(const std::function<bool()>& work) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    // What the parent freed but kept would be used again without growing the peak.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = StatusBytes("VmRSS:");
    const bool done = work();
    const std::size_t peak = StatusBytes("VmHWM:");
    const double used = done && peak > before ? static_cast<double>(peak - before) : -1.0;
    (void)!write(pipeFds[1], &used, sizeof used);
    _exit(0);
  }
  close(pipeFds[1]);
  double used = -1;
  (void)!read(pipeFds[0], &used, sizeof used);
  close(pipeFds[0]);
  waitpid(child, nullptr, 0);
  return used;
}

// The most memory a load of the 10,000 components' form takes above what the process held
// before, in a child process, against the file's size ("times the file"; the goal: at most 8).
// The components that the form makes are counted: they are what loading builds.
void BM_LoadPeakMemory(benchmark::State& state) {
  RegisterClasses();
  const std::string path = FormFile(static_cast<int>(state.range(0)), FormatOf(state));
  const double fileBytes = static_cast<double>(std::filesystem::file_size(path));
  double times = 0;
  for (auto _ : state) {
    const double used = PeakBytesInChild([&] {
      Vcl::TForm form(nullptr);
      return static_cast<bool>(Vcl::ReadFormFile(form, path));
    });
    if (used < 0) {
      state.SkipWithError("the child did not load the form");
      break;
    }
    times = used / fileBytes;
  }
  state.counters["file bytes"] = fileBytes;
  state.counters["times the file"] = times;
}
BENCHMARK(BM_LoadPeakMemory)->Args({10000, 0})->Args({10000, 1})->ArgNames({"components", "binary"})
    ->Iterations(1)->Unit(benchmark::kMillisecond);

// `form convert`'s work in memory: the 10,000 components' form from one format to the other,
// the output handed on in pieces as the tool writes them to the file. Where Free Pascal is
// installed (Debian: fpc), its own converters (ObjectTextToBinary, ObjectBinaryToText) run on
// the same text form in memory (FreePascalConvert.pas, built with this benchmark), and
// "times Free Pascal" is our fastest round against its fastest. Goal: at most 0.5 both ways.
void BM_ConvertForm(benchmark::State& state) {
  const TFormat to = FormatOf(state);
  const TFormat from = to == TFormat::Binary ? TFormat::Text : TFormat::Binary;
  const auto input = Vcl::ReadFormFileText(FormFile(static_cast<int>(state.range(0)), from));
  if (!input) {
    state.SkipWithError(input.Error().Describe().c_str());
    return;
  }
  std::string output;
  double fastest = 1e300;
  for (auto _ : state) {
    output.clear();
    const auto started = std::chrono::steady_clock::now();
    const Platform::TStatus converted =
        Vcl::FormText::Convert(*input, "bench", to, [&](std::string_view piece) -> Platform::TStatus {
          output += piece;
          return {};
        });
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    if (!converted) {
      state.SkipWithError(converted.Error().Describe().c_str());
      return;
    }
    if (took.count() < fastest) fastest = took.count();
    benchmark::DoNotOptimize(output);
  }
  state.counters["input bytes"] = static_cast<double>(input->size());
  state.counters["fastest ms"] = fastest;
#ifdef FREE_PASCAL_CONVERT
  const std::string command = std::string("'") + FREE_PASCAL_CONVERT + "' '" +
                              FormFile(static_cast<int>(state.range(0)), TFormat::Text) + "' 3";
  double toBinary = 0, toText = 0;
  std::FILE* pascal = popen(command.c_str(), "r");
  const bool read = pascal != nullptr && std::fscanf(pascal, "%lf %lf", &toBinary, &toText) == 2;
  if (pascal != nullptr) pclose(pascal);
  if (!read || toBinary <= 0 || toText <= 0) {
    state.SkipWithError("Free Pascal's converter gave no times");
    return;
  }
  const double theirs = to == TFormat::Binary ? toBinary : toText;
  state.counters["Free Pascal ms"] = theirs;
  state.counters["times Free Pascal"] = fastest / theirs;
#endif
}
BENCHMARK(BM_ConvertForm)->Args({10000, 1})->Args({10000, 0})->ArgNames({"components", "binary"})
    ->Unit(benchmark::kMillisecond);

// The most memory `form convert` takes, as the tool converts (the file read, the output written
// to a file as it is made), against the input file's size: the form of 10,000 components from
// text to binary, and a form of one 60 MB line (a string) from text to binary and back. The
// goal: at most the file and the one line's value that the reader holds, about 1 and 2 times
// the file.
void BM_ConvertPeakMemory(benchmark::State& state) {
  const bool line = state.range(0) == 0;
  const TFormat to = FormatOf(state);
  std::string path = line ? std::string() : FormFile(static_cast<int>(state.range(0)), TFormat::Text);
  static TFormFiles files;
  if (line) {
    const std::filesystem::path made = std::filesystem::temp_directory_path() /
                                       ("km2208-form-bench-line-" + std::to_string(getpid()) + Extension(to == TFormat::Binary ? TFormat::Text : TFormat::Binary));
    if (!std::filesystem::exists(made)) {
      files.Paths.push_back(made);
      const std::string text = "object Form1: TForm\n  Caption = '" + std::string(60'000'000, 'a') + "'\nend\n";
      std::string bytes = text;
      if (to == TFormat::Text) {
        bytes.clear();
        (void)Vcl::FormText::Convert(text, "line", TFormat::Binary, [&](std::string_view piece) -> Platform::TStatus {
          bytes += piece;
          return {};
        });
      }
      std::ofstream(made, std::ios::binary) << bytes;
    }
    path = made.string();
  }
  const std::filesystem::path out = path + ".converted";
  files.Paths.push_back(out);
  const double fileBytes = static_cast<double>(std::filesystem::file_size(path));
  double times = 0;
  for (auto _ : state) {
    const double used = PeakBytesInChild([&] {
      const auto bytes = Vcl::ReadFormFileText(path);
      return bytes && Platform::ReplaceFileWith(out.string(), [&](const Platform::TAppendBytes& append) {
               return Vcl::FormText::Convert(*bytes, path, to, append);
             });
    });
    if (used < 0) {
      state.SkipWithError("the child did not convert the form");
      break;
    }
    times = used / fileBytes;
  }
  state.counters["file bytes"] = fileBytes;
  state.counters["times the file"] = times;
}
BENCHMARK(BM_ConvertPeakMemory)->Args({10000, 1})->Args({0, 1})->Args({0, 0})->ArgNames({"components", "binary"})
    ->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
