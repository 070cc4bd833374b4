// BridgeSystem.h - what the bridge and its listener ask of the operating system.
// The requests to stop, a pause, the process's id and a password file's protection.
#pragma once

#include <string>

#include "platform/base/Result.h"

namespace Tool::Bridge::System {

// From now on the requests to stop are noted instead of ending the process: SIGTERM, SIGINT
// and SIGHUP on POSIX (SIGPIPE is ignored), the console's Ctrl+C, Ctrl+Break and close on
// Windows. Once per process.
Platform::TStatus WatchStopRequests();
// Whether one came since.
bool StopRequested();
// What came, for the log: "signal 15", "Ctrl+C, Ctrl+Break or the console's close".
std::string StopRequestText();
// What may come, for the help: "SIGTERM, SIGINT or SIGHUP".
extern const char* const StopRequestNames;

// Waits so long, or less when a stop request comes.
void Pause(int milliseconds);

long ProcessId();

// A password file may be read by its owner alone: on POSIX neither its group nor others may
// read or write it (mode 600); on Windows its access list may grant read or write to nobody
// but its owner, the system and the administrators. The error says what to do.
Platform::TStatus CheckPrivateFile(const std::string& what, const std::string& path);

}  // namespace Tool::Bridge::System
