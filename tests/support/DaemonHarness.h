// DaemonHarness.h - test support for the daemon.
// Private temporary directories, dravikd, library and program children, raw clients.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "PrivateRegistry.h"
#include "platform/channel/DriverWire.h"
#include "platform/base/UniqueFd.h"

// Every test against dravikd starts it as a child of its own, in a private temporary device
// directory, gives every wait a deadline, and kills and removes whatever is left at the end.
// The library runs in forked children too, so that each has a fresh load of the library.
namespace Testing {

using namespace std::chrono_literals;

// A temporary directory with mode 0700, removed with everything in it at the end.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};


// The finished result of a child.
struct TChildResult {
  bool Exited = false;  // false: it was killed (by us on timeout, or by a signal)
  int ExitCode = -1;
  int Signal = 0;
  bool TimedOut = false;
  std::string Output;  // standard output and standard error
};

// Waits for `pid` until the deadline; kills it (SIGKILL) when the deadline passes.
TChildResult WaitChild(pid_t pid, std::chrono::milliseconds timeout);

// A program run to its end as a child, its standard output and standard error apart.
struct TProgramRun {
  int ExitCode = -1;  // -1 when it did not exit by itself
  bool TimedOut = false;
  std::string Out, Err;
};
// Starts `program` with `arguments`, its standard output and error into the two files; in the
// child each entry of `environment` is set when it is "NAME=value" and unset when it is "NAME".
pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, const std::string& outPath,
                   const std::string& errPath);
// Runs `program` as SpawnProgram starts it, to its end.
TProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, std::chrono::milliseconds timeout = 30s);

// dravikd as a child with the given arguments, DRAVIK_DEVICE_DIR set to `directory`;
// `inChild` runs in the child just before dravikd starts (to set a resource limit, say).
class TDaemonProcess {
public:
  TDaemonProcess(const std::string& directory, std::vector<std::string> arguments,
                 const std::function<void()>& inChild = {});
  ~TDaemonProcess();  // kills it when still running
  TDaemonProcess(const TDaemonProcess&) = delete;
  TDaemonProcess& operator=(const TDaemonProcess&) = delete;

  // True once a client can connect and is greeted, within the timeout.
  bool WaitReady(std::chrono::milliseconds timeout = 10s);
  // Sends `signal` and waits for the end.
  TChildResult Stop(int signal, std::chrono::milliseconds timeout = 10s);
  pid_t Pid() const { return FPid; }
  std::string Output() const { return ReadWholeFile(FOutputPath).value_or(""); }
  bool Running() const;
  int OpenFdCount() const;  // of the daemon, from /proc
  double CpuSeconds() const;  // user and system time the daemon has used so far, from /proc

private:
  std::string FDirectory;
  TTempDir FOutputDir;  // before the path made from it
  std::string FOutputPath;
  pid_t FPid = -1;
};

// Runs dravikd to its end (for options that make it stop at once).
TChildResult RunDravikd(const std::string& directory, std::vector<std::string> arguments,
                        std::chrono::milliseconds timeout = 10s);

// What a child reports back: failures as text; the child's exit code is their number.
class TChildReport {
public:
  void Check(bool condition, const std::string& what);
  template <typename A, typename B>
  void Equal(const A& actual, const B& expected, const std::string& what) {
    Check(actual == expected, what + ": got " + std::to_string(actual) + ", expected " + std::to_string(expected));
  }
  int Failures() const { return FFailures; }

private:
  int FFailures = 0;
};

// Runs `body` in a forked child with standard output and error captured; the result's exit
// code is the number of failed checks (255 when the body threw).
TChildResult RunChild(const std::function<void(TChildReport&)>& body, std::chrono::milliseconds timeout = 30s);

// The same in two steps, for children that must live at the same time: start each from the
// test's own thread, then finish each. (Forking from several threads at once can leave a
// child with a lock that another thread held, the allocator's among them, and hang it.)
// A child that is not finished is killed when it goes.
struct TStartedChild {
  pid_t Pid = -1;
  std::unique_ptr<TTempDir> OutputDir;

  TStartedChild() = default;
  TStartedChild(TStartedChild&& other) noexcept : Pid(std::exchange(other.Pid, -1)), OutputDir(std::move(other.OutputDir)) {}
  TStartedChild& operator=(TStartedChild&&) = delete;
  ~TStartedChild();
};
TStartedChild StartChild(const std::function<void(TChildReport&)>& body);
TChildResult FinishChild(TStartedChild& child, std::chrono::milliseconds timeout = 30s);

// In a child: the environment of a library user of the daemon in `directory`, with a
// registry file of its own and no in-process simulation unless `simulate`.
void UseDeviceDirectory(const std::string& directory, bool simulate = false);

// A client that speaks the messages directly.
class TRawClient {
public:
  // Connects to DIR/NAME; Connected() tells whether that worked.
  explicit TRawClient(const std::string& socketPath);

  bool Connected() const { return FSocket.IsValid(); }
  int Fd() const { return FSocket.Get(); }

  struct TMessageIn {
    bool Ok = false;      // a message arrived
    bool Closed = false;  // the other side closed
    std::vector<unsigned char> Bytes;
    std::vector<Platform::Posix::TUniqueFd> Fds;  // received descriptors
  };

  bool Send(const void* bytes, std::size_t size, int passFd = -1);
  TMessageIn Receive(std::chrono::milliseconds timeout = 5s);
  // Receives one message and decodes it as a daemon's message; the descriptors that came with
  // it go to `fds` when it is given.
  std::optional<Platform::Wire::TReply> ReceiveReply(std::vector<Platform::Posix::TUniqueFd>* fds = nullptr,
                                                     std::chrono::milliseconds timeout = 5s);

private:
  Platform::Posix::TUniqueFd FSocket;
};

// Writes `count` into the NCards of the block that the daemon at `socketPath` serves, through
// the block's memory file, as a faulty driver or another program might. True when written.
bool StoreBlockNCards(const std::string& socketPath, std::uint16_t count);

}  // namespace Testing
