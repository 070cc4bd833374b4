// LeftOutCommands.cpp - the commands of the POSIX tool that dravik.exe does not have, and why.
#include "Bridge.h"
#include "Demo.h"
#include "Serve.h"
#include "Watch.h"

// None of these adds a subcommand: dravik.exe's help lists only what it can do.
//   serve     the panel's server is built on POSIX sockets, signals and xdg-open;
//   demo      it starts and stops a dravikd of its own through POSIX processes and signals;
//   watch     the live view is drawn on a POSIX terminal (termios, SIGWINCH, SIGTSTP);
//   bridge    libmosquitto and protobuf have no MinGW-w64 builds in Debian.
namespace Panel {
void AddServeCommand(CLI::App& /*app*/, std::function<int()>& /*run*/) {}
}  // namespace Panel

namespace Bridge {
void AddBridgeCommand(CLI::App& /*app*/, std::function<int()>& /*run*/) {}
}  // namespace Bridge

namespace Tool {
void AddDemoCommand(CLI::App& /*app*/, std::function<int()>& /*run*/) {}
void AddWatchCommand(CLI::App& /*app*/, std::function<int()>& /*run*/) {}
}  // namespace Tool
