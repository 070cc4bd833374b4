// TerminalPosix.cpp - the live view's terminal modes, its size.
// And signals delivered through a pipe.
#include "TerminalPosix.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace Tool {

namespace {

using Platform::TError;
using Platform::TErrorKind;

// A write may take only part of the text: of 10 bytes, if 4 go out, the next round starts at text
// + 4 with 6 left. A signal that interrupts it only repeats the call.
void WriteAll(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, text, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // the terminal went away: nothing to show it on
    }
    text += written;
    size -= static_cast<std::size_t>(written);
  }
}

// TCSAFLUSH lets pending output drain first and discards input not yet read, so keys typed before
// a mode change don't cross into the other mode.
bool SetModes(int fd, const termios& modes) {
  while (tcsetattr(fd, TCSAFLUSH, &modes) != 0)
    if (errno != EINTR) return false;
  return true;
}

// TSignalEvents keeps the replaced action of entry i in FReplaced[i], so the length here must
// match that array's 7.
constexpr int CaughtSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH};

// The write end of the pipe of the TSignalEvents that lives, -1 when none does.
std::atomic<int> SignalPipe{-1};

extern "C" void OnSignal(int signal) {
  // write may change errno, and the interrupted code may be about to read its own.
  const int saved = errno;
  const int fd = SignalPipe.load();
  if (fd >= 0) {
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(fd, &number, 1);  // a full pipe loses nothing new
  }
  errno = saved;
}

}  // namespace

std::optional<TTerminalSize> TerminalSize(int fd) {
  winsize size{};
  // A terminal may answer with 0 columns or rows; that counts as no size.
  if (!isatty(fd) || ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
  return TTerminalSize{size.ws_col, size.ws_row};
}

Platform::TResult<TViewTerminal> TViewTerminal::Take(int inputFd, int outputFd) {
  if (!isatty(inputFd)) return TError(TErrorKind::Invalid, "the input is not a terminal");
  if (!isatty(outputFd)) return TError(TErrorKind::Invalid, "the output is not a terminal");
  termios saved{};
  if (tcgetattr(inputFd, &saved) != 0) return TError::FromErrno(TErrorKind::Io, "the terminal's modes", errno);
  TViewTerminal terminal(inputFd, outputFd, saved);
  if (Platform::TStatus entered = terminal.Enter(); !entered) return std::move(entered).Error();
  return terminal;
}

TViewTerminal::TViewTerminal(TViewTerminal&& other) noexcept
    : FInput(other.FInput), FOutput(other.FOutput), FSaved(other.FSaved), FEntered(other.FEntered) {
  // Only one object may still owe the terminal its old modes; the emptied one's destructor then
  // does nothing.
  other.FEntered = false;
}

TViewTerminal::~TViewTerminal() { Leave(); }

Platform::TStatus TViewTerminal::Enter() {
  // A repeated call is harmless, as when SIGCONT arrives after the view was already taken back.
  if (FEntered) return {};
  termios view = FSaved;
  // ISIG stays as found, so Ctrl-C and Ctrl-Z still make signals.
  view.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | IEXTEN));
  // Without ICRNL the Enter key arrives as a carriage return, and without IXON Ctrl-S and Ctrl-Q
  // arrive as keys.
  view.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
  // With both at 0 a read returns at once, even with no key there.
  view.c_cc[VMIN] = 0;
  view.c_cc[VTIME] = 0;
  if (!SetModes(FInput, view)) return TError::FromErrno(TErrorKind::Io, "the terminal's modes", errno);
  FEntered = true;
  Write(EnterViewScreen);
  return {};
}

void TViewTerminal::Leave() {
  if (!FEntered) return;
  FEntered = false;
  Write(LeaveViewScreen);
  SetModes(FInput, FSaved);
}

void TViewTerminal::Write(const std::string& text) const { WriteAll(FOutput, text.data(), text.size()); }

Platform::TResult<std::unique_ptr<TSignalEvents>> TSignalEvents::Install() {
  if (SignalPipe.load() >= 0) return TError(TErrorKind::Busy, "signals are taken already");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return TError::FromErrno(TErrorKind::Resource, "a pipe for signals", errno);
  std::unique_ptr<TSignalEvents> events(new TSignalEvents());
  events->FRead.Reset(fds[0]);
  events->FWrite.Reset(fds[1]);
  // Set before the handlers go in, so the first signal caught already finds the pipe.
  SignalPipe.store(fds[1]);
  struct sigaction action{};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(CaughtSignals); ++i) sigaction(CaughtSignals[i], &action, &events->FReplaced[i]);
  return events;
}

TSignalEvents::~TSignalEvents() {
  // The handlers go first, then the descriptor is withdrawn; the members close the pipe only after
  // this body, so OnSignal never writes to a closed one.
  for (std::size_t i = 0; i < std::size(CaughtSignals); ++i) sigaction(CaughtSignals[i], &FReplaced[i], nullptr);
  SignalPipe.store(-1);
}

std::vector<int> TSignalEvents::Take() {
  std::vector<int> signals;
  unsigned char numbers[64];
  for (;;) {
    const ssize_t count = ::read(FRead.Get(), numbers, sizeof numbers);
    // The pipe doesn't block: once empty, read fails with EAGAIN and the loop ends.
    if (count <= 0) {
      if (count < 0 && errno == EINTR) continue;
      break;
    }
    for (ssize_t i = 0; i < count; ++i) signals.push_back(numbers[i]);
  }
  return signals;
}

void TSignalEvents::Default(int signal) {
  struct sigaction standard{};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  struct sigaction ours{};
  sigaction(signal, &standard, &ours);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // Were the signal blocked, raise would only leave it pending and return.
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  // Here only after a stop, once continued: catch it again.
  sigaction(signal, &ours, nullptr);
}

}  // namespace Tool
