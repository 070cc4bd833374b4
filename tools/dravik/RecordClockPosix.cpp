// RecordClockPosix.cpp - dravik record's clock, terminal test and stop on POSIX.
// Signals through TSignalEvents and ppoll.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include "RecordClock.h"
#include "TerminalPosix.h"

namespace Tool {

namespace {

class TSignalStop : public TRecordStop {
public:
  explicit TSignalStop(std::unique_ptr<TSignalEvents> events) : FEvents(std::move(events)) {}

  bool WaitUntil(std::chrono::steady_clock::time_point due) override {
    using Clock = std::chrono::steady_clock;
    // The clock is read again on each pass, so a wait cut short, or a signal that is not a stop,
    // leads to a wait for the time left and not for the full time again.
    for (auto now = Clock::now(); now < due; now = Clock::now()) {
      pollfd wait{FEvents->Fd(), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due - now).count();
      // ppoll takes seconds and nanoseconds apart, with the nanoseconds below one second:
      // 1,500,250 microseconds left become 1 s and 500,250,000 ns.
      timespec timeout{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
      bool stopped = false;
      // A timeout gives 0 and an interrupted wait -1. Neither has signals to take, so both go back
      // to the clock.
      if (ppoll(&wait, 1, &timeout, nullptr) > 0)
        for (const int signal : FEvents->Take()) {
          if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP || signal == SIGQUIT) stopped = true;
          if (signal == SIGTSTP) FEvents->Default(SIGTSTP);  // stopped until continued; rows due meanwhile come at once
        }
      if (stopped) return true;
    }
    return false;
  }

private:
  std::unique_ptr<TSignalEvents> FEvents;
};

}  // namespace

Platform::TResult<std::unique_ptr<TRecordStop>> TRecordStop::Install() {
  std::unique_ptr<TSignalEvents> events = KM_TRY(TSignalEvents::Install());
  return std::unique_ptr<TRecordStop>(new TSignalStop(std::move(events)));
}

TWallClock WallClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[96];
  // tm_year counts from 1900 and tm_mon from 0. The division cuts nanoseconds to microseconds,
  // 678901234 to 678901, and both results come from one clock reading, so they agree.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000);
  return {static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000, text};
}

bool IsTerminal(std::FILE* file) { return isatty(fileno(file)) != 0; }

}  // namespace Tool
