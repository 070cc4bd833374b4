// Scenario.h - the simulated driver's scenario files: reading them into a configuration and writing one back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Simulation.h"

// A scenario is line-oriented text:
//
//   # a comment (also ';'); blank lines are ignored
//   [driver]                    fscan, mainsf, ncards, tick_rate, move_block
//   [card 2]                    one card: pulse_rate, scan_start, pulse_start, digin, ad, ad0..ad15
//   [cards]                     the same keys, for all four cards
//   key = value                 a trailing comment after the value is allowed
//
// Generators (ad = all 16 channels of the section's cards, adN = one channel):
//   constant VOLTS | constant volts=V
//   sine|square|ramp [amplitude=V] [frequency=HZ] [offset=V] [phase=DEGREES]
//   noise [amplitude=V] [offset=V] [seed=N]
//   loopback [range=0|1|2|...]     the channel's own DACounts, read by that range code
// Digital inputs (digin): pattern BITS | count RATE | walk RATE | loopback
//
// Settings apply in order, so a later line overrides an earlier one. Every error names the
// line and what was wrong with it. The writer gives back text that reads into the same
// configuration, with numbers written so that they read back bit-exact.
namespace Sim {

struct TScenarioError {
  int Line;  // 1-based; 0 when the error is not on one line
  std::string Message;
};

// Applies a scenario to `config`; the first error, when there is one (config is then partly changed).
std::optional<TScenarioError> ApplyScenario(std::string_view text, TSimConfig& config);

// Applies one setting of a section ("driver", "card N", "cards"). Empty on success, else why not.
std::string ApplySetting(TSimConfig& config, std::string_view section, std::string_view key, std::string_view value);

// The generator and digital-input notations, as they appear after '='.
std::string ApplyGenerator(TGenerator& generator, std::string_view text);
std::string ApplyDigIn(TDigInSource& source, std::string_view text);
std::string WriteGenerator(const TGenerator& generator);
std::string WriteDigIn(const TDigInSource& source);

// The whole configuration as a scenario.
std::string WriteScenario(const TSimConfig& config);

// Reads the file at `path` and applies it; errors read "PATH:LINE: message".
std::string LoadScenarioFile(const std::string& path, TSimConfig& config);

}  // namespace Sim
