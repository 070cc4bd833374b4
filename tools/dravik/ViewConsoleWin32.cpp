// ViewConsoleWin32.cpp - dravik watch's console on Windows.
// The virtual-terminal mode for the view, the input records for its keys, Ctrl+C through the control handler
// (ConsoleControlWin32.h).
#include <windows.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "ViewConsole.h"
#include "ConsoleControlWin32.h"

// The view is drawn with the same control sequences as on a POSIX terminal, which a console
// understands once its output is in the virtual-terminal mode (Windows 10 and later, and Wine's
// console). Its keys are read as input records rather than as a stream: a key gives its
// character, as a terminal would send it, and the keys that give none (arrows, function keys)
// are left out. Ctrl+C stays the system's (processed input): it comes to the control handler,
// as on POSIX the terminal makes it SIGINT. The modes of both handles are the console's, not
// the process's: they outlive the program, so every way out gives them back.
namespace Tool {

namespace {

class TWin32ViewConsole : public TViewConsole {
public:
  explicit TWin32ViewConsole(std::unique_ptr<TConsoleControl> control)
      : FControl(std::move(control)), FInput(::GetStdHandle(STD_INPUT_HANDLE)),
        FOutput(::GetStdHandle(STD_OUTPUT_HANDLE)) {}

  ~TWin32ViewConsole() override { EndView(); }

  std::optional<TTerminalSize> OutputSize() const override {
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    if (FOutput == nullptr || FOutput == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(FOutput, &screen))
      return std::nullopt;  // no console: a file or a pipe
    const int columns = screen.srWindow.Right - screen.srWindow.Left + 1;
    const int rows = screen.srWindow.Bottom - screen.srWindow.Top + 1;
    if (columns <= 0 || rows <= 0) return std::nullopt;
    return TTerminalSize{columns, rows};
  }

  TViewTaken TakeView() override {
    if (FTaken) return TViewTaken::Taken;
    DWORD input = 0, output = 0;
    if (!::GetConsoleMode(FInput, &input) || !::GetConsoleMode(FOutput, &output)) return TViewTaken::NoTerminal;
    // A line as wide as the window leaves the cursor on its last column until the next
    // character, as on a terminal, rather than on the next line: the frame ends each line with
    // a carriage return and a line feed of its own, so without that a full line would cost two
    // (a console without it still draws the view, only full lines push it down).
    const DWORD view = output | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
    if (!::SetConsoleMode(FOutput, view | DISABLE_NEWLINE_AUTO_RETURN) && !::SetConsoleMode(FOutput, view))
      return TViewTaken::NoViewMode;
    // Keys one by one without echo; Ctrl+C to the handler; the window's size changes as records.
    const DWORD keys = (input & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT)) |
                       ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT;
    if (!::SetConsoleMode(FInput, keys)) {
      ::SetConsoleMode(FOutput, output);
      return TViewTaken::NoTerminal;
    }
    FSavedInput = input;
    FSavedOutput = output;
    FSavedCodePage = ::GetConsoleOutputCP();
    ::SetConsoleOutputCP(CP_UTF8);  // the route's names may hold any character
    ::FlushConsoleInputBuffer(FInput);  // keys typed before the view are not its
    FTaken = true;
    Write(EnterViewScreen);
    return TViewTaken::Taken;
  }

  bool HasView() const override { return FTaken; }

  void EndView() override {
    if (!FTaken) return;
    FTaken = false;
    WriteAll(LeaveViewScreen);
    ::FlushConsoleInputBuffer(FInput);  // nor are keys left unread the shell's
    ::SetConsoleMode(FInput, FSavedInput);
    ::SetConsoleMode(FOutput, FSavedOutput);
    if (FSavedCodePage != 0) ::SetConsoleOutputCP(FSavedCodePage);
  }

  void Write(const std::string& text) override {
    if (FTaken) WriteAll(text);
  }

  TViewEvents Wait(std::chrono::milliseconds wait) override {
    TViewEvents events;
    const HANDLE handles[2] = {FControl->Event(), FInput};
    const DWORD woken =
        ::WaitForMultipleObjects(FTaken ? 2 : 1, handles, FALSE, static_cast<DWORD>(std::max<long long>(0, wait.count())));
    if (woken == WAIT_FAILED) {
      events.Ended = true;
      return events;
    }
    events.Interrupt = FControl->Asked();
    if (FTaken) ReadKeys(events);
    return events;
  }

private:
  void WriteAll(const std::string& text) const {
    const char* data = text.data();
    std::size_t size = text.size();
    while (size > 0) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 16));
      if (!::WriteFile(FOutput, data, chunk, &written, nullptr) || written == 0) return;  // the console went away
      data += written;
      size -= written;
    }
  }

  // The records that are there, without waiting: the characters of the keys pressed, and
  // whether the window changed size.
  void ReadKeys(TViewEvents& events) const {
    for (;;) {
      DWORD waiting = 0;
      if (!::GetNumberOfConsoleInputEvents(FInput, &waiting)) {
        events.Ended = true;
        return;
      }
      if (waiting == 0) return;
      INPUT_RECORD records[64];
      DWORD count = 0;
      if (!::ReadConsoleInputW(FInput, records, std::min<DWORD>(waiting, 64), &count) || count == 0) {
        events.Ended = true;
        return;
      }
      for (DWORD i = 0; i < count; ++i) {
        const INPUT_RECORD& record = records[i];
        if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) {
          events.Redraw = true;
        } else if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) {
          // The view's keys are ASCII; the others mean nothing to it.
          const WCHAR character = KeyCharacter(record.Event.KeyEvent);
          if (character == 0 || character >= 0x80) continue;
          events.Keys.append(std::max<WORD>(record.Event.KeyEvent.wRepeatCount, 1), static_cast<char>(character));
        }
      }
    }
  }

  // The character of a key as a terminal sends it. The editing keys are taken by their key
  // code too, since not every console gives them a character (Wine's gives Esc none).
  static WCHAR KeyCharacter(const KEY_EVENT_RECORD& key) {
    if (key.uChar.UnicodeChar != 0) return key.uChar.UnicodeChar;
    switch (key.wVirtualKeyCode) {
      case VK_ESCAPE: return 0x1b;
      case VK_RETURN: return '\r';
      case VK_BACK: return 0x08;
      case VK_TAB: return '\t';
      default: return 0;
    }
  }

  std::unique_ptr<TConsoleControl> FControl;  // declared first: the modes are given back before the handler goes
  HANDLE FInput;
  HANDLE FOutput;
  bool FTaken = false;
  DWORD FSavedInput = 0;
  DWORD FSavedOutput = 0;
  UINT FSavedCodePage = 0;
};

}  // namespace

Platform::TResult<std::unique_ptr<TViewConsole>> TViewConsole::Install() {
  std::unique_ptr<TConsoleControl> control = KM_TRY(TConsoleControl::Install());
  return std::unique_ptr<TViewConsole>(new TWin32ViewConsole(std::move(control)));
}

}  // namespace Tool
