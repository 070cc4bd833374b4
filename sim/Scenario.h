// Scenario.h - the simulated driver's scenario files.
// Reading them into a configuration and writing one back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Simulation.h"
#include "platform/base/Result.h"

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
// line and what was wrong with it, and shows bytes of the file that are not text escaped
// ("\x00"). A generator must stay within the inputs' range of -10 to +10 V. The writer gives
// back text that reads into the same configuration, with numbers in the shortest form that
// reads back bit-exact.
namespace Sim {

// Applies a scenario to `config`. An error carries the line it is on (0 when it is about the
// whole scenario); `config` is then partly changed.
Platform::TStatus ApplyScenario(std::string_view text, TSimConfig& config);

// How errors of one setting name what was wrong: by the setting's key, as in a scenario file
// ("fscan '0' is not ..."), or by what the user typed instead, such as a command-line option
// ("--fscan '0' is not ..."); an empty name shows the value alone ("'0' is not ...").
using TShownAs = std::optional<std::string_view>;

// Applies one setting of a section ("driver", "card N", "cards").
Platform::TStatus ApplySetting(TSimConfig& config, std::string_view section, std::string_view key,
                               std::string_view value, TShownAs shownAs = std::nullopt);

// The generator and digital-input notations, as they appear after '='.
Platform::TStatus ApplyGenerator(TGenerator& generator, std::string_view text);
Platform::TStatus ApplyDigIn(TDigInSource& source, std::string_view text);
std::string WriteGenerator(const TGenerator& generator);
std::string WriteDigIn(const TDigInSource& source);

// The whole configuration as a scenario.
std::string WriteScenario(const TSimConfig& config);

// Reads the file at `path` and applies it. Only a regular file of at most 1 MB is read, and it
// is opened without waiting, so that a FIFO or a device in its place is refused at once.
// Errors name the file, and the line when there is one: "PATH:LINE: message".
Platform::TStatus LoadScenarioFile(const std::string& path, TSimConfig& config);

// Largest scenario file that is read.
inline constexpr std::size_t MaxScenarioSize = 1'000'000;

}  // namespace Sim
