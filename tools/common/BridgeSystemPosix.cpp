// BridgeSystemPosix.cpp - the bridge's stop signals, pause, process id and private files on POSIX.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "BridgeSystem.h"

namespace Tool::Bridge::System {

namespace {

// Notes a stop signal in one flag, which the bridge's loop asks for between its steps.
// WatchStopRequests must run first, or the signals keep their default effect. The handler only
// stores the number, as little else is allowed in a signal handler; a later signal replaces an
// earlier one.
volatile std::sig_atomic_t StopSignal = 0;
extern "C" void OnStopSignal(int signal) { StopSignal = signal; }

}  // namespace

Platform::TStatus WatchStopRequests() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return {};
}

const char* const StopRequestNames = "SIGTERM, SIGINT or SIGHUP";

bool StopRequested() { return StopSignal != 0; }

std::string StopRequestText() { return "signal " + std::to_string(static_cast<int>(StopSignal)); }

void Pause(int milliseconds) {
  // With no descriptors poll is a plain sleep that a handled signal cuts short; a negative time
  // would wait forever.
  if (milliseconds > 0 && StopSignal == 0) ::poll(nullptr, 0, milliseconds);
}

long ProcessId() { return static_cast<long>(::getpid()); }

Platform::TStatus CheckPrivateFile(const std::string& what, const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return Platform::TError::FromErrno(Platform::TErrorKind::NotFound, what, errno);
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return Platform::TError(Platform::TErrorKind::Refused, what + ": the group or others may read or write it (chmod 600 it)");
  return {};
}

}  // namespace Tool::Bridge::System
