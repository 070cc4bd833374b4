// LeftOutCommands.cpp - the commands of the POSIX tool that dravik.exe does not have, and why.
#include "Demo.h"
#include "Serve.h"

// None of these adds a subcommand: dravik.exe's help lists only what it can do.
//   serve     the panel's server is built on POSIX sockets, signals and xdg-open;
//   demo      it starts and stops a dravikd of its own through POSIX processes and signals
//             (KM2208Demo.exe is the demo on Windows, which the help names instead).
// The bridge is left out only by a build without its libraries (LeftOutBridge.cpp).
namespace Panel {
void AddServeCommand(CLI::App& /*app*/, std::function<int()>& /*run*/) {}
}  // namespace Panel

namespace Tool {
void AddDemoCommand(CLI::App& /*app*/, std::function<int()>& /*run*/) {}
const char* const FirstStepsHelp =
    "First steps: dravik --simulate status (the\n"
    "simulated driver in this program), and KM2208Demo.exe (the component on a form window).";
}  // namespace Tool
