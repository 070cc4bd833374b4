// ConsoleControlWin32.cpp - the console's control handler.
// Which sets the event of the TConsoleControl that lives.
#include "ConsoleControlWin32.h"

#include <atomic>

namespace Tool {

namespace {

// Passes the console's control events to whoever waits on one Windows event. Install creates that
// event, publishes it here and registers the handler; the destructor undoes this in reverse. A
// non-null StopEvent also marks that a TConsoleControl lives.
std::atomic<HANDLE> StopEvent{nullptr};

BOOL WINAPI OnConsoleControl(DWORD event) {
  HANDLE stop = StopEvent.load();
  if (stop == nullptr) return FALSE;  // none lives: the default, which ends the program
  ::SetEvent(stop);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) ::Sleep(2000);
  return TRUE;
}

}  // namespace

Platform::TResult<std::unique_ptr<TConsoleControl>> TConsoleControl::Install() {
  using Platform::TError;
  using Platform::TErrorKind;
  if (StopEvent.load() != nullptr) return TError(TErrorKind::Busy, "the console's Ctrl+C is taken already");
  HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return TError(TErrorKind::Resource, "cannot make the stop event");
  // Stored before the handler is registered, so that a Ctrl+C right afterwards finds the event and
  // does not end the program; a failed registration takes it back.
  StopEvent.store(event);
  if (!::SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    StopEvent.store(nullptr);
    ::CloseHandle(event);
    return TError(TErrorKind::Io, "cannot watch the console's Ctrl+C");
  }
  return std::unique_ptr<TConsoleControl>(new TConsoleControl(event));
}

TConsoleControl::~TConsoleControl() {
  ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  StopEvent.store(nullptr);
  ::CloseHandle(FEvent);
}

}  // namespace Tool
