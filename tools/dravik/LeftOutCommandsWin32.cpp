// LeftOutCommandsWin32.cpp - the commands of the POSIX tool that dravik.exe does not have, and why.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "CommandLine.h"
#include "Demo.h"
#include "Record.h"
#include "Subcommands.h"

// None of these is listed in dravik.exe's help, which names only what it can do; each is there,
// hidden, to say what Windows has instead of the generic "expected a subcommand":
//   serve     the panel's server is built on POSIX sockets, signals and xdg-open;
//   demo      it starts and stops a dravikd of its own through POSIX processes and signals
//             (KM2208Demo.exe is the demo on Windows, which the help names instead);
//   bridge    only in a build without the libraries it links (KM_BRIDGE_BUILT otherwise); so
//             too record --broker, below.
namespace {

void AddLeftOut(CLI::App& app, std::function<int()>& run, const char* name, const char* why) {
  CLI::App* command = app.add_subcommand(name, "")->group("");
  command->fallthrough(false);  // its options, whatever they are, are its own
  command->allow_extras();
  command->prefix_command();
  command->callback([&run, name, why] {
    run = [name, why] {
      std::fprintf(stderr, "dravik %s: dravik.exe has no %s command: %s\n", name, name, why);
      return Tool::BadArguments;
    };
  });
}

}  // namespace

namespace Tool::Panel {
void AddServeCommand(CLI::App& app, std::function<int()>& run) {
  AddLeftOut(app, run, "serve",
             "the test panel's server is built on POSIX sockets and signals. On Windows, dravik.exe watch "
             "shows the cards in the console, and KM2208Demo.exe the component on a form window");
}
}  // namespace Tool::Panel

#ifndef KM_BRIDGE_BUILT
namespace Tool {
int RecordFromBroker(const TBrokerRecordOptions&) {
  std::fprintf(stderr, "dravik record: --broker: this dravik.exe was built without libmosquitto, OpenSSL and "
                       "protobuf, which a broker's host application needs\n");
  return BadArguments;
}
}  // namespace Tool

namespace Tool::Bridge {
void AddBridgeCommand(CLI::App& app, std::function<int()>& run) {
  AddLeftOut(app, run, "bridge",
             "this dravik.exe was built without libmosquitto, OpenSSL and protobuf, which the MQTT bridge "
             "needs (the README's \"The bridge's libraries for Windows\" says how to build them)");
}
}  // namespace Tool::Bridge
#endif

namespace Tool {
void AddDemoCommand(CLI::App& app, std::function<int()>& run) {
  AddLeftOut(app, run, "demo",
             "the demo runs a dravikd of its own through POSIX processes and signals. On Windows, "
             "KM2208Demo.exe is the demo (the component on a form window), and dravik.exe --simulate "
             "status shows the simulated cards");
}
const char* const FirstStepsHelp =
    "First steps: dravik --simulate status (the\n"
    "simulated driver in this program), and KM2208Demo.exe (the component on a form window).";
}  // namespace Tool
