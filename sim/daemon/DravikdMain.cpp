// DravikdMain.cpp - the dravikd program.
// The simulated DRAVIK driver as a daemon, configured by options and a scenario.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "Daemon.h"
#include "Scenario.h"

namespace {

using Platform::TError;
using Platform::TErrorKind;
using Platform::TStatus;

TError Usage(std::string message) { return TError(TErrorKind::Invalid, std::move(message)); }

// "which cards are simulated", for a message: "only card 0 is", "only cards 0 to 2 are".
std::string SimulatedCards(int count) {
  if (count == 1) return "only card 0 is";
  return "only cards 0 to " + std::to_string(count - 1) + " are";
}

// "CARD=VALUE" or "CARD.CHANNEL=VALUE" of `option`, applied as the scenario key it stands for.
// CARD is 0 to 3 or '*' (all cards) and must be one of the cards simulated; CHANNEL is 0 to 15
// or '*' (all channels). Every error speaks of the option and its argument as typed.
TStatus ApplyCardOption(Sim::TSimConfig& config, const std::string& option, const std::string& text,
                        const std::string& key, bool withChannel) {
  // Prefix for the errors found once the text is split, as in "--pulse-rate 5=200: card '5' is not
  // 0 to 3 or *". The errors before that quote the offending piece themselves.
  const std::string argument = option + " " + text + ": ";
  // Only the first '=' splits, because a generator has its own: "0.3=sine amplitude=2" gives
  // target "0.3" and value "sine amplitude=2".
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos)
    return Usage(option + ": expected " + (withChannel ? "CARD.CHANNEL=" : "CARD=") + "VALUE, found '" + text + "'");
  std::string target = text.substr(0, equals);
  const std::string value = text.substr(equals + 1);
  std::string channel;
  if (withChannel) {
    const std::size_t dot = target.find('.');
    if (dot == std::string::npos) return Usage(option + ": expected CARD.CHANNEL before '=', found '" + target + "'");
    channel = target.substr(dot + 1);
    target = target.substr(0, dot);
    // Checked before std::stoi, which throws on text without a number or on one too large for an
    // int. With one or two digits it can do neither.
    const bool digits = !channel.empty() && channel.size() <= 2 &&
                        channel.find_first_not_of("0123456789") == std::string::npos;
    // An empty channel leaves the key bare, so "*" sets "ad" where channel 3 sets "ad3".
    if (channel == "*")
      channel.clear();
    else if (!digits || std::stoi(channel) > 15)
      return Usage(option + ": channel '" + channel + "' is not 0 to 15 or *");
  }
  const bool oneCard = target.size() == 1 && target[0] >= '0' && target[0] <= '3';
  if (target != "*" && !oneCard) return Usage(argument + "card '" + target + "' is not 0 to 3 or *");
  // NCards must be final by now: with two cards, "2" is refused here, while "*" passes whatever
  // the number.
  if (oneCard && target[0] - '0' >= config.NCards)
    return Usage(argument + "card " + target + " is not simulated: " + SimulatedCards(config.NCards));
  // "--ad 1.3=constant 2" ends up as key "ad3" with value "constant 2" in section "card 1"; with
  // "*" as the card the section is "cards".
  const std::string section = target == "*" ? "cards" : "card " + target;
  if (TStatus applied = Sim::ApplySetting(config, section, key + channel, value, std::string_view()); !applied)
    return Usage(argument + applied.Error().Message);
  return {};
}

}  // namespace

// Gathers the options as text, then builds the configuration in layers: scenario file, driver
// settings, card settings. Errors in the settings are collected, so that one run reports them
// together, and nothing is printed as a scenario or served unless there are none.
int main(int argc, char** argv) {
  CLI::App app{Sim::ProgramDescription};
  app.footer(
      "Options apply after the scenario file: the driver's first, then the cards'. CARD is 0 to 3\n"
      "or *, and one of the cards simulated; CHANNEL is 0 to 15 or *. GENERATOR, within -10 to\n"
      "+10 V: constant VOLTS | sine|square|ramp [amplitude=V] [frequency=HZ] [offset=V] [phase=DEG]\n"
      "| noise [amplitude=V] [offset=V] [seed=N] | loopback [range=CODE].\n"
      "SOURCE: pattern BITS | count RATE | walk RATE | loopback.\n"
      "Exit codes: 0 stopped by a signal, 1 cannot set up or serve, 2 bad options or scenario,\n"
      "3 another dravikd already serves the directory.\n");

  std::string directory;
  std::string scenario;
  // Numbers stay text here, so that ApplySetting parses them as it does the other settings. Empty
  // means not given and leaves the value from the scenario or the default alone.
  std::string fscan, mainsf, cards, tickRate;
  std::vector<std::string> pulseRates, inputs, digIns;
  bool moveBlock = false;
  bool verbose = false;
  bool printScenario = false;
  app.add_option("-d,--device-dir", directory, Sim::DirectoryOptionHelp);
  app.add_option("-s,--scenario", scenario, "scenario file (format: sim/scenarios/example.scenario)");
  app.add_option("--fscan", fscan, "scans per second, 1 to 65535 (default 1000)");
  app.add_option("--mainsf", mainsf, "mains frequency setting shown in the block (default 50)");
  app.add_option("-n,--cards", cards, "number of cards, 1 to 4 (default 4)");
  app.add_option("--tick-rate", tickRate, Sim::TickRateOptionHelp);
  app.add_option("--pulse-rate", pulseRates, "CARD=RATE: pulses per second while running (default 100)");
  app.add_option("--ad", inputs, "CARD.CHANNEL=GENERATOR: what drives an analog input");
  app.add_option("--digin", digIns, "CARD=SOURCE: what drives the digital inputs 0 to 7");
  app.add_flag("--move-block", moveBlock, "move the block to a new memory file on each command request");
  app.add_flag("-v,--verbose", verbose, "print each request, and CallBack and ActivateFlag when they change");
  app.add_flag("--print-scenario", printScenario, "print the configuration as a scenario and exit");
  bool stop = false;
  // Without a help text the flag isn't registered: --stop is then a parse error and `stop` stays
  // false.
  if (Sim::StopOptionHelp != nullptr) app.add_flag("--stop", stop, Sim::StopOptionHelp);
  app.set_version_flag("--version", "dravikd " DRAVIKD_VERSION);
  // CLI11 reports help and version as exceptions derived from ParseError, so their handlers must
  // come before the general one, or both would end as usage errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return Sim::ExitStopped;
  } catch (const CLI::CallForVersion& version) {
    std::printf("%s\n", version.what());
    return Sim::ExitStopped;
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "dravikd: %s\nRun 'dravikd --help' for the options.\n", error.what());
    return Sim::ExitUsage;
  }

  Sim::TDaemonOptions options;
  options.Verbose = verbose;
  std::vector<std::string> errors;
  // A scenario that fails to load doesn't end the run yet: the options are still applied, so that
  // their errors are shown too.
  if (!scenario.empty())
    if (TStatus loaded = Sim::LoadScenarioFile(scenario, options.Config); !loaded)
      errors.push_back(loaded.Error().Describe());
  const auto driverOption = [&](const char* option, const char* key, const std::string& value) {
    if (value.empty()) return;
    if (TStatus applied = Sim::ApplySetting(options.Config, "driver", key, value, option); !applied)
      errors.push_back(applied.Error().Message);
  };
  // This order, not that of the command line, decides: "--ad 2.0=loopback --cards 2" is refused,
  // since --cards is applied before any card option is checked.
  driverOption("--fscan", "fscan", fscan);
  driverOption("--mainsf", "mainsf", mainsf);
  driverOption("--cards", "ncards", cards);
  driverOption("--tick-rate", "tick_rate", tickRate);
  // The flag can only switch this on; without it the scenario's choice stands.
  if (moveBlock) options.Config.MoveBlock = true;
  const auto cardOptions = [&](const char* option, const std::vector<std::string>& values, const char* key,
                               bool withChannel) {
    // Repeated options apply in the order given, so a later one can override a card or channel
    // that an earlier "*" covered.
    for (const std::string& value : values)
      if (TStatus applied = ApplyCardOption(options.Config, option, value, key, withChannel); !applied)
        errors.push_back(applied.Error().Message);
  };
  cardOptions("--pulse-rate", pulseRates, "pulse_rate", false);
  cardOptions("--ad", inputs, "ad", true);
  cardOptions("--digin", digIns, "digin", false);
  // The check of the whole runs only on a configuration applied without errors, as a half-applied
  // one could add misleading messages.
  if (errors.empty())
    if (TStatus usable = Sim::CheckConfig(options.Config); !usable) errors.push_back(usable.Error().Message);
  if (!errors.empty()) {
    for (const std::string& error : errors) std::fprintf(stderr, "dravikd: %s\n", error.c_str());
    return Sim::ExitUsage;
  }
  // Comes before the daemon is run, so together with --stop it prints the scenario and stops
  // nothing.
  if (printScenario) {
    std::fputs(Sim::WriteScenario(options.Config).c_str(), stdout);
    return Sim::ExitStopped;
  }

  options.Directory = directory.empty() ? Sim::DefaultDirectory() : directory;
  // RunDaemon acts on this, so a bad scenario or option given along with --stop has already ended
  // the program with a usage error.
  options.Stop = stop;
  return Sim::RunDaemon(options);
}
