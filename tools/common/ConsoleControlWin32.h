// ConsoleControlWin32.h - the console's Ctrl+C, Ctrl+Break and close as an event.
// A waiting loop wakes on that event: dravik record's stop and watch's on Windows.
#pragma once

#include <windows.h>

#include <memory>

#include "platform/base/Result.h"

namespace Tool {

// While it lives, the console's control events (Ctrl+C, Ctrl+Break, the console closed, the
// session's end) set a manual-reset event instead of ending the process, as SIGINT and the
// like come to a POSIX loop through a pipe. For the close and the session's end the system
// waits for the handler only so long (a few seconds): the handler holds it two seconds, in
// which the loop that wakes puts back what it changed and ends. Its end removes the handler.
class TConsoleControl {
public:
  // One at a time: an error when another lives, or the event or the handler cannot be made.
  static Platform::TResult<std::unique_ptr<TConsoleControl>> Install();
  ~TConsoleControl();
  TConsoleControl(const TConsoleControl&) = delete;
  TConsoleControl& operator=(const TConsoleControl&) = delete;

  // The event to wait on; set once a control event came, and it stays set.
  HANDLE Event() const { return FEvent; }
  bool Asked() const { return ::WaitForSingleObject(FEvent, 0) == WAIT_OBJECT_0; }

private:
  explicit TConsoleControl(HANDLE event) : FEvent(event) {}
  HANDLE FEvent;
};

}  // namespace Tool
