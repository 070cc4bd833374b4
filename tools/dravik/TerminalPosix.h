// TerminalPosix.h - what a live view needs of the terminal.
// Its size, a mode without line editing or echo on the alternate screen, and signals seen as events.
#pragma once

#include <signal.h>
#include <termios.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ViewConsole.h"
#include "platform/base/Result.h"
#include "platform/base/UniqueFd.h"

// The standard terminal interface (termios) and the control sequences every terminal emulator
// of today understands (ECMA-48 with the common private modes: the alternate screen and the
// cursor's visibility); no library beyond the system's.
namespace Tool {

// The size of the terminal on `fd`, or nothing when `fd` is no terminal or tells no size.
std::optional<TTerminalSize> TerminalSize(int fd);

// The terminal of a live view: keys arrive one by one without echo (signals from the keyboard
// stay: Ctrl-C, Ctrl-Z, Ctrl-\), the view is drawn on the alternate screen with the cursor
// hidden. Leave() puts back the modes it found and the screen the user had; the destructor
// leaves too. Enter() again after a stop.
class TViewTerminal {
public:
  // Takes the terminal of `inputFd` (the keys) and `outputFd` (the view); an error when either
  // is no terminal or the modes cannot be set.
  static Platform::TResult<TViewTerminal> Take(int inputFd, int outputFd);
  TViewTerminal(TViewTerminal&& other) noexcept;
  TViewTerminal& operator=(TViewTerminal&&) = delete;
  TViewTerminal(const TViewTerminal&) = delete;
  TViewTerminal& operator=(const TViewTerminal&) = delete;
  ~TViewTerminal();

  Platform::TStatus Enter();
  void Leave();
  // Writes all of `text` to the view's terminal.
  void Write(const std::string& text) const;

private:
  TViewTerminal(int inputFd, int outputFd, const termios& saved) : FInput(inputFd), FOutput(outputFd), FSaved(saved) {}
  int FInput = -1;
  int FOutput = -1;
  termios FSaved{};
  bool FEntered = false;
};

// Signals as events of a loop: while it lives, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP,
// SIGCONT and SIGWINCH are caught and their numbers written to a pipe that the loop polls
// (Fd()); Take() gives those that came. The handlers it replaced come back at its end.
class TSignalEvents {
public:
  // One at a time: an error when another lives, or the pipe cannot be made.
  static Platform::TResult<std::unique_ptr<TSignalEvents>> Install();
  ~TSignalEvents();
  TSignalEvents(const TSignalEvents&) = delete;
  TSignalEvents& operator=(const TSignalEvents&) = delete;

  int Fd() const { return FRead.Get(); }
  std::vector<int> Take();

  // Ends the process by `signal` with its default action, as if the handler had never been
  // there (so that its parent sees how it ended); for SIGTSTP, stops it and returns when it is
  // continued.
  void Default(int signal);

private:
  TSignalEvents() = default;
  Platform::Posix::TUniqueFd FRead, FWrite;
  struct sigaction FReplaced[7] = {};
};

}  // namespace Tool
