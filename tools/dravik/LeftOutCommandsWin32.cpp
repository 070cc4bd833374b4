// LeftOutCommandsWin32.cpp - the commands of the POSIX tool that dravik.exe does not have, and why.
#include "Demo.h"
#include "Subcommands.h"

// None of these adds a subcommand: dravik.exe's help lists only what it can do.
//   serve     the panel's server is built on POSIX sockets, signals and xdg-open;
//   demo      it starts and stops a dravikd of its own through POSIX processes and signals
//             (KM2208Demo.exe is the demo on Windows, which the help names instead);
//   bridge    libmosquitto and protobuf have no MinGW-w64 builds in Debian.
namespace Tool::Panel {
void AddServeCommand(CLI::App& /*app*/, std::function<int()>& /*run*/) {}
}  // namespace Tool::Panel

namespace Tool::Bridge {
void AddBridgeCommand(CLI::App& /*app*/, std::function<int()>& /*run*/) {}
}  // namespace Tool::Bridge

namespace Tool {
void AddDemoCommand(CLI::App& /*app*/, std::function<int()>& /*run*/) {}
const char* const FirstStepsHelp =
    "First steps: dravik --simulate status (the\n"
    "simulated driver in this program), and KM2208Demo.exe (the component on a form window).";
}  // namespace Tool
