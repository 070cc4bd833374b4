// DravikTool.cpp - the dravik tool's command line.
// Subcommands and their arguments (CLI11), each handed to Commands.h.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <string>

#include "CommandLine.h"
#include "Commands.h"
#include "Demo.h"
#include "Driver.h"
#include "Record.h"
#include "Subcommands.h"
#include "FormCommands.h"
#include "Settings.h"
#include "Watch.h"

namespace {

using Tool::BadArguments;

// Builds the tool's whole command line as a tree of CLI11 subcommands and runs the chosen one. A
// subcommand's callback does no work itself: during the parse it stores a function in `run`, which
// main calls once the parse has succeeded. The options write into locals of main that the stored
// functions read by reference, and several subcommands share the same locals. Commands from other
// modules join in the same way, being handed the app and `run`. Help and version requests leave
// the parse as exceptions and end with 0, a refused command line with BadArguments.
CLI::Option* AddCard(CLI::App* command, std::int32_t& card) {
  return command->add_option("CARD", card, "card 0 to 3")->required()->transform(Tool::WholeNumber(0, 3));
}

// `last` is inclusive and feeds both the help text and the range check, so the two agree: with 7,
// channel 7 passes and 8 is refused.
CLI::Option* AddChannel(CLI::App* command, std::int32_t& channel, int last) {
  return command->add_option("CHANNEL", channel, "channel 0 to " + std::to_string(last))
      ->required()
      ->transform(Tool::WholeNumber(0, last));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{std::string("Shows, watches, records and sets the KM2208 cards through the DRAVIK driver interface and a\n"
                            "TKM2208 component. Without a subcommand: status. ") +
                    Tool::FirstStepsHelp,
                "dravik"};
  Tool::AddGlobalOptions(app);
  // None or one subcommand is accepted; with none, no callback replaces the default held in `run`.
  app.require_subcommand(0, 1);
  std::function<int()> run = [] { return Tool::Status(false); };

  bool json = false;
  CLI::App* status = app.add_subcommand("status", "the driver channel, the header and every card record");
  status->add_flag("--json", json, "as JSON, keyed by the block's field names");
  // The outer lambda runs inside the parse, the inner one after it. Both refer to main's locals,
  // which live until run() has returned.
  status->callback([&] { run = [&] { return Tool::Status(json); }; });

  std::string state;
  CLI::App* activate = app.add_subcommand("activate", "switch acquisition on (Active of a TKM2208) or off");
  activate->add_option("STATE", state, "on or off")->required()->check(Tool::OneOf({"on", "off"}));
  activate->callback([&] { run = [&] { return Tool::Activate(state == "on"); }; });

  // Shared by the write and read subcommands. That works because one command line chooses at most
  // one of them, so no two commands fill these in the same run.
  std::int32_t card = 0, channel = 0;
  double volts = 0.0;
  CLI::App* write = app.add_subcommand("write", "set an output through the component's channel sets");
  write->require_subcommand(1);
  CLI::App* writeAnalog = write->add_subcommand("ao", "analog output CHANNEL of CARD to VOLTS (-10 to +10)");
  AddCard(writeAnalog, card);
  AddChannel(writeAnalog, channel, 15);
  writeAnalog->add_option("VOLTS", volts, "volts, a decimal number, limited to -10 to +10")
      ->required()
      ->check(Tool::DecimalNumber());
  writeAnalog->callback([&] { run = [&] { return Tool::WriteAnalogOut(card, channel, volts); }; });
  CLI::App* writeDigital = write->add_subcommand("do", "digital output CHANNEL of CARD on or off");
  AddCard(writeDigital, card);
  AddChannel(writeDigital, channel, 15);
  writeDigital->add_option("STATE", state, "on or off")->required()->check(Tool::OneOf({"on", "off"}));
  writeDigital->callback([&] { run = [&] { return Tool::WriteDigitalOut(card, channel, state == "on"); }; });

  CLI::App* read = app.add_subcommand("read", "read an input, the counter, the time or the port of a card");
  read->require_subcommand(1);
  struct TReadCommand {
    const char* Name;
    const char* Description;
    Tool::TReading Reading;
    int LastChannel;  // -1: no channel
  };
  const TReadCommand readCommands[] = {
      {"ai", "analog input CHANNEL of CARD in volts", Tool::TReading::AnalogIn, 15},
      {"di", "digital input CHANNEL (0 to 7) of CARD: on or off", Tool::TReading::DigitalIn, 7},
      {"counter", "pulses counted on CARD", Tool::TReading::Counter, -1},
      {"time", "seconds counted on CARD, from the scans", Tool::TReading::Time, -1},
      {"port", "base port of CARD", Tool::TReading::Port, -1},
  };
  // One subcommand is made for each table row; a new reading needs a row here and a case in
  // Tool::Read.
  for (const TReadCommand& command : readCommands) {
    CLI::App* reading = read->add_subcommand(command.Name, command.Description);
    AddCard(reading, card);
    if (command.LastChannel >= 0) AddChannel(reading, channel, command.LastChannel);
    // Copied by value into both lambdas, because this local ends with the loop pass while the
    // callback runs later. Readings without a channel pass on the initial 0.
    const Tool::TReading what = command.Reading;
    reading->callback([&, what] { run = [&, what] { return Tool::Read(what, card, channel); }; });
  }

  std::string png;
  int scale = 1;
  CLI::App* lamp = app.add_subcommand("lamp", "paint a TKM2208 on card 0 and save its lamp as a PNG");
  lamp->add_option("--png", png, "the PNG file to write")->required();
  lamp->add_option("--scale", scale, "each pixel as N x N pixels (1 to 64)")->transform(Tool::WholeNumber(1, 64));
  lamp->callback([&] { run = [&] { return Tool::Lamp(png, scale); }; });

  Tool::Panel::AddServeCommand(app, run);
  Tool::AddFormCommands(app, run);
  Tool::AddDemoCommand(app, run);
  Tool::AddDriverCommands(app, run);
  Tool::AddSettingsCommands(app, run);
  Tool::AddWatchCommand(app, run);
  Tool::AddRecordCommand(app, run);
  Tool::Bridge::AddBridgeCommand(app, run);

  // The help and version exceptions derive from CLI::ParseError, so their handlers must stand
  // before the general one or they would be reported as bad arguments. Errors thrown by a
  // subcommand's callback arrive here too.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& version) {
    std::printf("%s\n", version.what());
    return 0;
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "%s\n", Tool::BadCommandLine(app, error).c_str());
    return BadArguments;
  }
  // Called outside the try block, so a failure inside the command is not mistaken for a bad
  // command line.
  return run();
}
