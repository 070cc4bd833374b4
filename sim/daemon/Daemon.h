// Daemon.h - dravikd's server.
// Lock file, listening sockets, clients, signals and the tick, in one event loop.
#pragma once

#include <cstdio>
#include <string>

#include "Simulation.h"

namespace Sim {

// Exit codes of dravikd.
enum TExitCode : int {
  ExitStopped = 0,     // stopped by SIGTERM, SIGINT or SIGHUP
  ExitFailure = 1,     // the directory, a socket or the block could not be set up
  ExitUsage = 2,       // a bad option or scenario
  ExitAlreadyRuns = 3, // another dravikd serves the directory
};

struct TDaemonOptions {
  std::string Directory;
  TSimConfig Config;
  bool Verbose = false;
  std::FILE* Out = stdout;  // start report and, when verbose, each request
  std::FILE* Err = stderr;  // why it cannot start or goes on with a failure
  bool Stop = false;        // where StopOptionHelp is not null: stop the daemon of Directory instead
};

// Serves the directory until a stop signal; returns the exit code. Single-threaded: one
// loop waits for sockets, signals (through a signalfd) and the next tick.
int RunDaemon(const TDaemonOptions& options);

// What differs in dravikd's command line by system (DaemonPosix.cpp, DaemonWin32.cpp): the place it serves by
// default (the device directory; on Windows the name space of its objects), the help of that
// option and of the program, and of --stop where a daemon is stopped by a request (null where
// signals stop it).
std::string DefaultDirectory();
extern const char* const ProgramDescription;
extern const char* const DirectoryOptionHelp;
extern const char* const StopOptionHelp;
// How often the daemon brings the block up to date by default (TickRate 0, or "fscan"): at the
// scan rate, at most DefaultTickLimitHere times a second; and the help of --tick-rate that says so.
extern const double DefaultTickLimitHere;
extern const char* const TickRateOptionHelp;

// The tick rate of this daemon for `config`: TickRateOf, with the default limited as above.
inline double DaemonTickRate(const TSimConfig& config) { return TickRateOf(config, DefaultTickLimitHere); }

// The names under which the daemon listens: the two device names of the library.
inline constexpr const char* SocketNames[] = {"DRAVIK.VXD", "DRAVIK"};
inline constexpr const char* LockFileName = "dravikd.lock";

}  // namespace Sim
