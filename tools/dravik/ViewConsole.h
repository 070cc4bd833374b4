// ViewConsole.h - what dravik watch needs of the system.
// The size of its terminal or console, a mode for keys one by one on the alternate screen, and the keys and
// stop requests it waits for.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/Result.h"

// One backend each: ViewConsolePosix.cpp (termios and signals, TerminalPosix.h),
// ViewConsoleWin32.cpp (the console's virtual-terminal mode, its input records and its
// control handler). The view itself, its frame and its keys, is Watch.cpp's on both.
namespace Tool {

struct TTerminalSize {
  int Columns = 0;
  int Rows = 0;
};

// The control sequences of the view on both systems (ECMA-48 with the common private modes,
// which a Windows console understands in its virtual-terminal mode): the alternate screen,
// cleared, the cursor hidden; and back.
inline constexpr const char* EnterViewScreen = "\x1b[?1049h\x1b[H\x1b[2J\x1b[?25l";
inline constexpr const char* LeaveViewScreen = "\x1b[?25h\x1b[?1049l";

// How TakeView went.
enum class TViewTaken {
  Taken,       // keys one by one without echo, the view on the alternate screen
  NoTerminal,  // the input or the output is no terminal or console, or its modes cannot be set
  NoViewMode,  // a console that cannot draw the view: it has no virtual-terminal mode
};

// What came while the view waited.
struct TViewEvents {
  std::string Keys;        // the bytes of the keys typed, in order (only while the view is taken)
  bool Interrupt = false;  // SIGINT; Ctrl+C, Ctrl+Break or the console closed
  bool Redraw = false;     // the view was given back after a stop, or its window changed size
  bool Ended = false;      // the terminal hung up, or the wait itself failed
};

// The system's side of watch for as long as it runs: the stop requests are caught from
// Install on (POSIX: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH; Windows:
// Ctrl+C, Ctrl+Break, the console closed), and while the view is taken the terminal's or the
// console's modes are the view's. EndView, and the destructor, give back every mode as it was
// found and the screen the user had. On POSIX a SIGTERM, SIGHUP or SIGQUIT gives them back and
// then ends the process as the signal would have; a SIGTSTP gives them back until the process
// is continued.
class TViewConsole {
public:
  // One at a time: an error when another lives, or the stop requests cannot be caught.
  static Platform::TResult<std::unique_ptr<TViewConsole>> Install();
  virtual ~TViewConsole() = default;
  TViewConsole(const TViewConsole&) = delete;
  TViewConsole& operator=(const TViewConsole&) = delete;

  // The size of the terminal or console window of standard output; nothing when standard
  // output is none (a file, a pipe) or tells no size.
  virtual std::optional<TTerminalSize> OutputSize() const = 0;
  // Takes standard input and output for the view.
  virtual TViewTaken TakeView() = 0;
  virtual bool HasView() const = 0;
  virtual void EndView() = 0;
  // Writes all of `text` to the view.
  virtual void Write(const std::string& text) = 0;
  // Waits at most `wait` for a stop request, or for keys while the view is taken.
  virtual TViewEvents Wait(std::chrono::milliseconds wait) = 0;

protected:
  TViewConsole() = default;
};

}  // namespace Tool
