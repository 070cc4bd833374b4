// RecordClockWin32.cpp - dravik record's clock, console test and stop on Windows: the console's control events through an event.
#include <windows.h>
#include <io.h>

#include <atomic>

#include "RecordClock.h"

namespace Tool {

namespace {

std::atomic<HANDLE> StopEvent{nullptr};

BOOL WINAPI OnConsoleControl(DWORD event) {
  HANDLE stop = StopEvent.load();
  if (stop == nullptr) return FALSE;  // not recording: the default, which ends the program
  ::SetEvent(stop);
  // The console's close and the end of the session wait for this handler only so long: the
  // recording ends within a row, its CSV flushed, before the system ends the process.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) ::Sleep(2000);
  return TRUE;
}

class TConsoleStop : public TRecordStop {
public:
  explicit TConsoleStop(HANDLE event) : FEvent(event) {}
  ~TConsoleStop() override {
    StopEvent.store(nullptr);
    ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    ::CloseHandle(FEvent);
  }

  bool WaitUntil(std::chrono::steady_clock::time_point due) override {
    using Clock = std::chrono::steady_clock;
    for (auto now = Clock::now(); now < due; now = Clock::now()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
      if (::WaitForSingleObject(FEvent, static_cast<DWORD>(left)) == WAIT_OBJECT_0) return true;
    }
    return ::WaitForSingleObject(FEvent, 0) == WAIT_OBJECT_0;
  }

private:
  HANDLE FEvent;
};

}  // namespace

Platform::TResult<std::unique_ptr<TRecordStop>> TRecordStop::Install() {
  if (StopEvent.load() != nullptr) return Platform::TError(Platform::TErrorKind::Busy, "a recording runs already");
  HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return Platform::TError(Platform::TErrorKind::Resource, "cannot make the stop event");
  StopEvent.store(event);
  if (!::SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    StopEvent.store(nullptr);
    ::CloseHandle(event);
    return Platform::TError(Platform::TErrorKind::Io, "cannot watch the console's Ctrl+C");
  }
  return std::unique_ptr<TRecordStop>(new TConsoleStop(event));
}

std::string WallClock() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;  // 100 ns
  SYSTEMTIME utc{};
  ::FileTimeToSystemTime(&now, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%06luZ", unsigned{utc.wYear}, unsigned{utc.wMonth},
                unsigned{utc.wDay}, unsigned{utc.wHour}, unsigned{utc.wMinute}, unsigned{utc.wSecond},
                static_cast<unsigned long>((ticks / 10) % 1000000));
  return text;
}

bool IsTerminal(std::FILE* file) { return _isatty(_fileno(file)) != 0; }

}  // namespace Tool
