// ViewConsolePosix.cpp - dravik watch's terminal on POSIX.
// Termios and the alternate screen (TerminalPosix.h), the signals through a pipe, both polled.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>

#include "TerminalPosix.h"
#include "ViewConsole.h"

namespace Tool {

namespace {

class TPosixViewConsole : public TViewConsole {
public:
  explicit TPosixViewConsole(std::unique_ptr<TSignalEvents> events) : FEvents(std::move(events)) {}
  ~TPosixViewConsole() override { EndView(); }

  std::optional<TTerminalSize> OutputSize() const override { return TerminalSize(STDOUT_FILENO); }

  TViewTaken TakeView() override {
    auto taken = TViewTerminal::Take(STDIN_FILENO, STDOUT_FILENO);
    if (!taken) return TViewTaken::NoTerminal;
    FTerminal.emplace(std::move(taken.Value()));
    return TViewTaken::Taken;
  }

  bool HasView() const override { return FTerminal.has_value(); }
  void EndView() override { FTerminal.reset(); }
  void Write(const std::string& text) override {
    if (FTerminal) FTerminal->Write(text);
  }

  TViewEvents Wait(std::chrono::milliseconds wait) override {
    TViewEvents events;
    pollfd waits[2] = {{FEvents->Fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = poll(waits, FTerminal ? 2 : 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      events.Ended = true;
      return events;
    }
    for (const int signal : FEvents->Take()) {
      if (signal == SIGINT) {
        events.Interrupt = true;
      } else if (signal == SIGTSTP) {
        if (FTerminal) FTerminal->Leave();
        FEvents->Default(SIGTSTP);  // back here once continued
        if (FTerminal && !FTerminal->Enter()) FTerminal.reset();
        events.Redraw = true;
      } else if (signal == SIGCONT || signal == SIGWINCH) {
        if (FTerminal && !FTerminal->Enter()) FTerminal.reset();
        events.Redraw = true;
      } else {  // SIGTERM, SIGHUP, SIGQUIT: the terminal as it was, then the end the signal means
        FTerminal.reset();
        std::fflush(stdout);
        FEvents->Default(signal);
      }
    }
    if (FTerminal && (waits[1].revents & POLLIN) != 0) {
      char keys[64];
      const ssize_t count = ::read(STDIN_FILENO, keys, sizeof keys);
      if (count > 0) events.Keys.assign(keys, static_cast<std::size_t>(count));
    } else if (FTerminal && (waits[1].revents & (POLLHUP | POLLERR)) != 0) {
      events.Ended = true;  // the terminal hung up
    }
    return events;
  }

private:
  std::unique_ptr<TSignalEvents> FEvents;  // declared first: the terminal is given back before the handlers
  std::optional<TViewTerminal> FTerminal;
};

}  // namespace

Platform::TResult<std::unique_ptr<TViewConsole>> TViewConsole::Install() {
  std::unique_ptr<TSignalEvents> events = KM_TRY(TSignalEvents::Install());
  return std::unique_ptr<TViewConsole>(new TPosixViewConsole(std::move(events)));
}

}  // namespace Tool
