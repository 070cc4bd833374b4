// ToolRun.cpp - the dravik tool as a child of a test.
// To its end with its output in files, or live on a pseudo-terminal.
#include "ToolRun.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace Testing {

namespace {

using Clock = std::chrono::steady_clock;

// In the child: the environment of the run. `registry` is the file to use.
void SetEnvironment(const TToolEnvironment& environment, const std::string& registry) {
  // Cleared first, because the test executable's own values would otherwise be inherited, such as
  // the DRAVIK_REGISTRY of its private folder. `More` is applied last and can override what is set
  // here.
  for (const char* name : {"DRAVIK_DEVICE_DIR", "DRAVIK_REGISTRY", "DRAVIK_SIMULATE", "DRAVIK_SCENARIO"})
    unsetenv(name);
  setenv("DRAVIK_DEVICE_DIR", environment.DeviceDirectory.c_str(), 1);
  setenv("DRAVIK_REGISTRY", registry.c_str(), 1);
  if (environment.Simulate) setenv("DRAVIK_SIMULATE", "1", 1);
  for (const auto& [name, value] : environment.More) setenv(name.c_str(), value.c_str(), 1);
}

// The program's path comes first, as argv[0]. The caller must keep the returned strings alive
// while it uses pointers into them.
std::vector<std::string> Argv(const std::vector<std::string>& arguments) {
  std::vector<std::string> all{DRAVIK_TOOL_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return all;
}

}  // namespace

TToolRun RunTool(const TToolEnvironment& environment, const std::vector<std::string>& arguments,
                 std::chrono::milliseconds timeout) {
  TTempDir files;
  // Without a given file the run gets one in `files`, which stays in scope until RunProgram has
  // returned. A test that wants settings to last over several runs has to name a file.
  const std::string registry = environment.Registry.empty() ? files.Path() + "/registry.reg" : environment.Registry;
  std::vector<std::string> variables{"DRAVIK_DEVICE_DIR=" + environment.DeviceDirectory, "DRAVIK_REGISTRY=" + registry,
                                     environment.Simulate ? "DRAVIK_SIMULATE=1" : "DRAVIK_SIMULATE", "DRAVIK_SCENARIO"};
  for (const auto& [name, value] : environment.More) variables.push_back(name + "=" + value);
  return RunProgram(DRAVIK_TOOL_PATH, arguments, variables, timeout);
}

// A final newline adds no empty line, and a last line without one still counts: "a\n\nb" gives
// "a", "" and "b", and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TTerminalTool::TTerminalTool(const TToolEnvironment& environment, const std::vector<std::string>& arguments,
                             int columns, int rows) {
  int master = -1, terminal = -1;
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  if (openpty(&master, &terminal, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  FMaster.Reset(master);
  FTerminal.Reset(terminal);
  // Neither descriptor passes through execv. The tool keeps just the copies that dup2 makes on 0,
  // 1 and 2, which do not inherit the flag.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(terminal, F_SETFD, FD_CLOEXEC);
  // Taken before the fork, so these are the modes the tool finds and a test can compare with
  // Modes() afterwards.
  tcgetattr(terminal, &FInitial);
  const std::string registry = environment.Registry.empty() ? FFiles.Path() + "/registry.reg" : environment.Registry;
  std::vector<std::string> all = Argv(arguments);
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The tool is a grandchild, so fork does not tell the test its pid. The session's leader sends
  // it through this pipe.
  int pids[2];
  if (pipe2(pids, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  Platform::Posix::TUniqueFd pidRead(pids[0]), pidWrite(pids[1]);
  FPid = fork();
  if (FPid < 0) throw std::runtime_error("fork failed");
  if (FPid == 0) {
    // The session's leader stands for the user's shell: the tool runs as a job of its own in the
    // foreground, so that its process group is not orphaned and Ctrl-Z can stop it. The leader
    // ends as the tool ended.
    setsid();
    // Only a session leader without a controlling terminal can take one, which is what setsid has
    // just made of this process.
    ioctl(terminal, TIOCSCTTY, 0);
    // tcsetpgrp from a background group raises SIGTTOU, which would stop the caller. The tool
    // inherits the ignored signal and must restore the default before execv, since ignored signals
    // stay ignored across it.
    signal(SIGTTOU, SIG_IGN);
    const pid_t tool = fork();
    if (tool == 0) {
      setpgid(0, 0);
      tcsetpgrp(terminal, getpid());
      signal(SIGTTOU, SIG_DFL);
      dup2(terminal, 0);
      dup2(terminal, 1);
      dup2(terminal, 2);
      SetEnvironment(environment, registry);
      setenv("TERM", "xterm", 1);
      execv(argv[0], argv.data());
      // Reached only when execv failed. The leader passes the code on, so Wait reports exit code
      // 127, as a shell would.
      _exit(127);
    }
    if (tool < 0) _exit(126);
    // Leader and tool both set the group and the foreground, so the order in which they run does
    // not matter. The pid is written after this, so the tool is already the foreground job when
    // the constructor returns.
    setpgid(tool, tool);
    tcsetpgrp(terminal, tool);
    if (write(pidWrite.Get(), &tool, sizeof tool) != sizeof tool) _exit(126);
    int status = 0;
    // A stop or a continue is not the end: the leader waits on, so a test can stop the tool with
    // Ctrl-Z and resume it.
    while (waitpid(tool, &status, WUNTRACED | WCONTINUED) == tool && (WIFSTOPPED(status) || WIFCONTINUED(status))) {
    }
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    const int ended = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    // The leader dies of the same signal, so that Wait sees it in the leader's status. Should the
    // signal not end it, the exit code says so in the shell's way: 15 gives 143.
    signal(ended, SIG_DFL);
    kill(getpid(), ended);
    _exit(128 + ended);
  }
  // The test's copy of the write end must be closed first. Then a leader that ends without writing
  // gives end of file here instead of a read that blocks for good.
  pidWrite.Reset();
  if (read(pidRead.Get(), &FToolPid, sizeof FToolPid) != sizeof FToolPid) throw std::runtime_error("no tool started");
}

TTerminalTool::~TTerminalTool() {
  // Wait sets FPid to -1 once the leader is reaped, so a pid that may since belong to another
  // process is not killed.
  if (FPid > 0) {
    kill(FToolPid, SIGKILL);
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
}

// At most one read, after a wait of up to `timeout`. FTerminal keeps the terminal open on the
// test's side, so the tool's end alone causes no hang-up here.
void TTerminalTool::Pump(std::chrono::milliseconds timeout) {
  pollfd wait{FMaster.Get(), POLLIN, 0};
  if (poll(&wait, 1, static_cast<int>(timeout.count())) <= 0) return;
  char buffer[65536];
  const ssize_t count = read(FMaster.Get(), buffer, sizeof buffer);
  if (count > 0) FOutput.append(buffer, static_cast<std::size_t>(count));
}

bool TTerminalTool::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Searches all output since the mark each time, so a text split between two reads is found. The
  // search precedes the deadline check: text that has already arrived succeeds even with a zero
  // timeout.
  while (FOutput.find(text, FMark) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    Pump(20ms);
  }
  return true;
}

void TTerminalTool::Send(const std::string& keys) {
  if (write(FMaster.Get(), keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
    throw std::runtime_error("cannot write to the terminal");
}

termios TTerminalTool::Modes() const {
  termios modes{};
  tcgetattr(FTerminal.Get(), &modes);
  return modes;
}

TChildResult TTerminalTool::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  TChildResult result;
  for (;;) {
    // Output is read while waiting, because a tool that fills the terminal's buffer would block
    // and not reach its end.
    Pump(10ms);
    int status = 0;
    if (waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      result.Exited = WIFEXITED(status);
      result.ExitCode = result.Exited ? WEXITSTATUS(status) : -1;
      result.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      break;
    }
    if (Clock::now() >= deadline) {
      kill(FToolPid, SIGKILL);
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
      FPid = -1;
      result.TimedOut = true;
      break;
    }
  }
  for (int i = 0; i < 5; ++i) Pump(5ms);  // what is still in the terminal
  result.Output = FOutput;
  return result;
}

// The result begins with the escape sequence itself and runs to the end of the output, whatever
// the mark. It is empty when the sequence has not come yet.
std::string TTerminalTool::LastFrame() const {
  const std::size_t start = FOutput.rfind("\x1b[H");
  return start == std::string::npos ? std::string() : FOutput.substr(start);
}

}  // namespace Testing
