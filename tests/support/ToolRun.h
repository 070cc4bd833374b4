// ToolRun.h - test support for the dravik tool.
// The tool as a child with its output apart, or on a pseudo-terminal.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "DaemonHarness.h"
#include "platform/base/UniqueFd.h"

#ifndef DRAVIK_TOOL_PATH
#error "DRAVIK_TOOL_PATH must name the dravik tool"
#endif

namespace Testing {

// The environment of one run of the tool: the device directory, a registry file (a fresh one of
// its own when empty), the in-process simulated driver or not, and any further variables. The
// rest of DRAVIK_* is cleared.
struct TToolEnvironment {
  TToolEnvironment(std::string deviceDirectory, std::string registry = "", bool simulate = false)
      : DeviceDirectory(std::move(deviceDirectory)), Registry(std::move(registry)), Simulate(simulate) {}
  std::string DeviceDirectory;
  std::string Registry;
  bool Simulate = false;
  std::vector<std::pair<std::string, std::string>> More;
};

using TToolRun = TProgramRun;

// Runs the tool with `arguments` to its end, its standard output and error apart.
TToolRun RunTool(const TToolEnvironment& environment, const std::vector<std::string>& arguments,
                 std::chrono::milliseconds timeout = 30s);

std::vector<std::string> Lines(const std::string& text);

// The tool on a pseudo-terminal of `columns` x `rows`, as a user at a terminal runs it: the
// terminal is its controlling terminal and its standard input, output and error, and the tool
// is the foreground job of a session whose leader waits for it as a shell does. The test
// keeps the terminal's other end, and a descriptor of the terminal itself, so that it can read
// the terminal's modes at any time.
class TTerminalTool {
public:
  TTerminalTool(const TToolEnvironment& environment, const std::vector<std::string>& arguments, int columns, int rows);
  ~TTerminalTool();  // kills the tool when it still runs
  TTerminalTool(const TTerminalTool&) = delete;
  TTerminalTool& operator=(const TTerminalTool&) = delete;

  // Reads what the tool wrote until `text` appears after the mark (see Mark), or the timeout.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // From now on, WaitFor looks only at what comes after this point.
  void Mark() { FMark = FOutput.size(); }
  void Send(const std::string& keys);
  // The terminal's present modes, and those it had before the tool started.
  termios Modes() const;
  const termios& InitialModes() const { return FInitial; }
  // Waits for the tool's end, reading its last output meanwhile.
  TChildResult Wait(std::chrono::milliseconds timeout = 10s);
  // The tool's process (a child of the session's leader, which stands for the user's shell).
  pid_t Pid() const { return FToolPid; }
  const std::string& Output() const { return FOutput; }
  // What the tool wrote after the last "clear to the top left" (ESC [ H): its last frame.
  std::string LastFrame() const;

private:
  void Pump(std::chrono::milliseconds timeout);
  Platform::Posix::TUniqueFd FMaster, FTerminal;
  TTempDir FFiles;
  pid_t FPid = -1;      // the session's leader
  pid_t FToolPid = -1;  // the tool
  termios FInitial{};
  std::string FOutput;
  std::size_t FMark = 0;
};

}  // namespace Testing
