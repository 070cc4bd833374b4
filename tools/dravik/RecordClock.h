// RecordClock.h - what dravik record needs of the system.
// The wall clock, a terminal or not, and a stop asked for while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/base/Result.h"

// One backend each: RecordClockPosix.cpp (the stop signals through a pipe and ppoll),
// RecordClockWin32.cpp (the console's Ctrl+C and Ctrl+Break through an event).
namespace Tool {

class TRecordStop {
public:
  // One at a time: an error when another lives, or what it needs cannot be made.
  static Platform::TResult<std::unique_ptr<TRecordStop>> Install();
  virtual ~TRecordStop() = default;

  // Waits until `due`, or until the user asks the recording to stop (SIGINT, SIGTERM, SIGHUP,
  // SIGQUIT; Ctrl+C, Ctrl+Break, the console closed): true when asked. A stop of the job
  // (SIGTSTP) stops the process meanwhile, as the default would.
  virtual bool WaitUntil(std::chrono::steady_clock::time_point due) = 0;
};

// The system's clock: microseconds since 1970-01-01T00:00:00Z, and the same in UTC, ISO 8601 to
// the microsecond: "2026-01-02T03:04:05.678901Z".
struct TWallClock {
  std::int64_t Microseconds = 0;
  std::string Text;
};
TWallClock WallClock();

// Whether `file` (stdout or stderr) is a terminal or console.
bool IsTerminal(std::FILE* file);

}  // namespace Tool
