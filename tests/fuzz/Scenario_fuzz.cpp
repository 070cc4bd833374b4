// Scenario_fuzz.cpp - libFuzzer target: any text as a scenario.
// What reads must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Sim::TSimConfig config;
  const Platform::TStatus applied = Sim::ApplyScenario(text, config);
  if (!applied) {
    if (applied.Error().Message.empty() || applied.Error().Line < 0) std::abort();
    // A message shows the file's bytes escaped: none of them may cut it short.
    if (applied.Error().Message.find('\0') != std::string::npos) std::abort();
    return 0;
  }
  const std::string written = Sim::WriteScenario(config);
  Sim::TSimConfig again;
  if (!Sim::ApplyScenario(written, again)) std::abort();
  if (Sim::WriteScenario(again) != written) std::abort();
  if (!Sim::CheckConfig(again)) std::abort();
  return 0;
}
