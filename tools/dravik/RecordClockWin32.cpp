// RecordClockWin32.cpp - dravik record's clock, console test and stop on Windows.
// The console's control events through an event (ConsoleControlWin32.h).
#include <windows.h>
#include <io.h>

#include <utility>

#include "RecordClock.h"
#include "ConsoleControlWin32.h"

namespace Tool {

namespace {

class TConsoleStop : public TRecordStop {
public:
  explicit TConsoleStop(std::unique_ptr<TConsoleControl> control) : FControl(std::move(control)) {}

  bool WaitUntil(std::chrono::steady_clock::time_point due) override {
    using Clock = std::chrono::steady_clock;
    for (auto now = Clock::now(); now < due; now = Clock::now()) {
      // Rounded up, since the wait takes whole milliseconds: 0.4 ms left waits 1 ms. Rounded down
      // it would be 0, and the loop would spin until `due`.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
      if (::WaitForSingleObject(FControl->Event(), static_cast<DWORD>(left)) == WAIT_OBJECT_0) return true;
    }
    // Reached when the time is up, also when `due` had passed before the call and the loop never
    // waited. Asking here lets a recording that is behind its schedule still see a stop.
    return FControl->Asked();
  }

private:
  std::unique_ptr<TConsoleControl> FControl;
};

}  // namespace

Platform::TResult<std::unique_ptr<TRecordStop>> TRecordStop::Install() {
  std::unique_ptr<TConsoleControl> control = KM_TRY(TConsoleControl::Install());
  return std::unique_ptr<TRecordStop>(new TConsoleStop(std::move(control)));
}

TWallClock WallClock() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  // The two 32-bit halves are joined before any arithmetic; the cast comes first because a 32-bit
  // value cannot be shifted by 32.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;  // 100 ns
  SYSTEMTIME utc{};
  ::FileTimeToSystemTime(&now, &utc);
  char text[96];
  // SYSTEMTIME goes only to milliseconds, so the fraction comes from the ticks: ticks / 10 are
  // microseconds, and the remainder by 1000000 is the part within the second. Both come from the
  // same FILETIME, so they agree.
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%06luZ", unsigned{utc.wYear}, unsigned{utc.wMonth},
                unsigned{utc.wDay}, unsigned{utc.wHour}, unsigned{utc.wMinute}, unsigned{utc.wSecond},
                static_cast<unsigned long>((ticks / 10) % 1000000));
  // FILETIME counts from 1601-01-01: 11,644,473,600 s before the Unix epoch.
  return {static_cast<std::int64_t>(ticks / 10) - 11644473600LL * 1000000, text};
}

bool IsTerminal(std::FILE* file) { return _isatty(_fileno(file)) != 0; }

}  // namespace Tool
