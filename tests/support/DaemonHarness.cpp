// DaemonHarness.cpp - temporary directories, children with deadlines.
// And raw message clients for the daemon's tests.
#include "DaemonHarness.h"

#include "platform/channel/SocketMessagesPosix.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef DRAVIKD_PATH
#error "DRAVIKD_PATH must name the dravikd program"
#endif

namespace Testing {

using Clock = std::chrono::steady_clock;

TTempDir::TTempDir() {
  // In the temporary folder (TMPDIR), so that the suite's check that it is left as found sees it.
  std::string pattern = (std::filesystem::temp_directory_path() / "dravik-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  FPath = pattern;
  chmod(FPath.c_str(), 0700);
}

TTempDir::~TTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(FPath, ignored);
}

TChildResult WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  TChildResult result;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return result;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.TimedOut = true;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  result.Exited = WIFEXITED(status);
  result.ExitCode = result.Exited ? WEXITSTATUS(status) : -1;
  result.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

namespace {

// Forks and execs dravikd with its output into `outputPath`.
pid_t SpawnDravikd(const std::string& directory, const std::vector<std::string>& arguments,
                   const std::string& outputPath, const std::function<void()>& inChild = {}) {
  std::vector<std::string> all{DRAVIKD_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (Platform::Posix::TUniqueFd out(open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)); out) {
      dup2(out.Get(), 1);
      dup2(out.Get(), 2);
    }
    setenv("DRAVIK_DEVICE_DIR", directory.c_str(), 1);
    if (inChild) inChild();
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

TDaemonProcess::TDaemonProcess(const std::string& directory, std::vector<std::string> arguments,
                               const std::function<void()>& inChild)
    : FDirectory(directory), FOutputDir(), FOutputPath(FOutputDir.Path() + "/dravikd.out") {
  FPid = SpawnDravikd(directory, arguments, FOutputPath, inChild);
}

TDaemonProcess::~TDaemonProcess() {
  if (FPid > 0) {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
}

bool TDaemonProcess::Running() const {
  if (FPid <= 0) return false;
  return waitpid(FPid, nullptr, WNOHANG) == 0;
}

bool TDaemonProcess::WaitReady(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!Running()) return false;
    TRawClient client(FDirectory + "/DRAVIK.VXD");
    if (client.Connected()) {
      const auto hello = client.ReceiveReply(nullptr, 1s);
      if (hello && hello->Kind == Platform::Wire::TKind::Hello) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TChildResult TDaemonProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  TChildResult result;
  if (FPid <= 0) return result;
  kill(FPid, signal);
  result = WaitChild(FPid, timeout);
  FPid = -1;
  result.Output = Output();
  return result;
}

int TDaemonProcess::OpenFdCount() const {
  int count = 0;
  DIR* fds = opendir(("/proc/" + std::to_string(FPid) + "/fd").c_str());
  if (fds == nullptr) return -1;
  while (const dirent* entry = readdir(fds))
    if (entry->d_name[0] != '.') ++count;
  closedir(fds);
  return count;
}

double TDaemonProcess::CpuSeconds() const {
  // Fields 14 and 15 of /proc/PID/stat, after the parenthesised command name.
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(FPid) + "/stat").value_or("");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) user = std::stoull(field);
    if (number == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, const std::string& outPath,
                   const std::string& errPath) {
  std::vector<std::string> all{program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const Platform::Posix::TUniqueFd out(open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const Platform::Posix::TUniqueFd err(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out || !err) _exit(126);
    dup2(out.Get(), 1);
    dup2(err.Get(), 2);
    for (const std::string& entry : environment) {
      const std::size_t equals = entry.find('=');
      if (equals == std::string::npos)
        unsetenv(entry.c_str());
      else
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

TProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, std::chrono::milliseconds timeout) {
  TTempDir files;
  const std::string outPath = files.Path() + "/out", errPath = files.Path() + "/err";
  const pid_t pid = SpawnProgram(program, arguments, environment, outPath, errPath);
  const TChildResult result = WaitChild(pid, timeout);
  TProgramRun run;
  run.ExitCode = result.Exited ? result.ExitCode : -1;
  run.TimedOut = result.TimedOut;
  run.Out = ReadWholeFile(outPath).value_or("");
  run.Err = ReadWholeFile(errPath).value_or("");
  return run;
}

TChildResult RunDravikd(const std::string& directory, std::vector<std::string> arguments,
                        std::chrono::milliseconds timeout) {
  TTempDir output;
  const std::string path = output.Path() + "/dravikd.out";
  const pid_t pid = SpawnDravikd(directory, arguments, path);
  TChildResult result = WaitChild(pid, timeout);
  result.Output = ReadWholeFile(path).value_or("");
  return result;
}

void TChildReport::Check(bool condition, const std::string& what) {
  if (condition) return;
  ++FFailures;
  std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
  std::fflush(stderr);
}

TStartedChild::~TStartedChild() {
  if (Pid <= 0) return;
  kill(Pid, SIGKILL);
  waitpid(Pid, nullptr, 0);
}

namespace {

// In a child of StartChild: its output folder, which the parent removes once the child is
// finished; "" elsewhere.
std::string ChildFolder;

}  // namespace

TStartedChild StartChild(const std::function<void(TChildReport&)>& body) {
  TStartedChild child;
  child.OutputDir = std::make_unique<TTempDir>();
  const std::string path = child.OutputDir->Path() + "/child.out";
  std::fflush(nullptr);
  child.Pid = fork();
  if (child.Pid == 0) {
    ChildFolder = child.OutputDir->Path();
    if (Platform::Posix::TUniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)); out) {
      dup2(out.Get(), 1);
      dup2(out.Get(), 2);
    }
    TChildReport report;
    int code = 0;
    try {
      body(report);
      code = report.Failures() > 200 ? 200 : report.Failures();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child threw: %s\n", error.what());
      code = 255;
    }
    std::fflush(nullptr);
    _exit(code);  // no atexit handlers of the test runner in the child
  }
  return child;
}

TChildResult FinishChild(TStartedChild& child, std::chrono::milliseconds timeout) {
  TChildResult result;
  if (child.Pid < 0) return result;
  result = WaitChild(child.Pid, timeout);
  child.Pid = -1;
  result.Output = ReadWholeFile(child.OutputDir->Path() + "/child.out").value_or("");
  return result;
}

TChildResult RunChild(const std::function<void(TChildReport&)>& body, std::chrono::milliseconds timeout) {
  TStartedChild child = StartChild(body);
  return FinishChild(child, timeout);
}

void UseDeviceDirectory(const std::string& directory, bool simulate) {
  setenv("DRAVIK_DEVICE_DIR", directory.c_str(), 1);
  // Never the user's real settings: a registry file of the child's own, in a folder that goes
  // with the child (or with the device directory), so that no run leaves it behind.
  const std::string registry = (ChildFolder.empty() ? directory : ChildFolder) + "/registry-" +
                               std::to_string(getpid()) + ".reg";
  setenv("DRAVIK_REGISTRY", registry.c_str(), 1);
  if (simulate)
    setenv("DRAVIK_SIMULATE", "1", 1);
  else
    unsetenv("DRAVIK_SIMULATE");
  unsetenv("DRAVIK_SCENARIO");
}

TRawClient::TRawClient(const std::string& socketPath) {
  if (auto connected = Platform::Posix::ConnectSeqPacket(socketPath)) FSocket = std::move(connected.Value());
}

bool TRawClient::Send(const void* bytes, std::size_t size, int passFd) {
  return Platform::Posix::SendWithDescriptor(FSocket.Get(), bytes, size, passFd);
}

TRawClient::TMessageIn TRawClient::Receive(std::chrono::milliseconds timeout) {
  TMessageIn in;
  pollfd entry{FSocket.Get(), POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return in;
  unsigned char bytes[256];
  bool descriptorsCut = false;
  const ssize_t size = Platform::Posix::ReceiveWithDescriptors(
      FSocket.Get(), bytes, sizeof bytes, 0, descriptorsCut,
      [&in](Platform::Posix::TUniqueFd fd) { in.Fds.push_back(std::move(fd)); });
  if (size <= 0) {
    in.Closed = true;
    return in;
  }
  in.Ok = true;
  in.Bytes.assign(bytes, bytes + size);
  return in;
}

std::optional<Platform::Wire::TReply> TRawClient::ReceiveReply(std::vector<Platform::Posix::TUniqueFd>* fds,
                                                                std::chrono::milliseconds timeout) {
  TMessageIn in = Receive(timeout);
  if (fds != nullptr) *fds = std::move(in.Fds);
  if (!in.Ok) return std::nullopt;
  return Platform::Wire::DecodeReply(in.Bytes.data(), in.Bytes.size());
}

bool StoreBlockNCards(const std::string& socketPath, std::uint16_t count) {
  TRawClient client(socketPath);
  const auto hello = client.ReceiveReply();
  if (!hello || hello->Kind != Platform::Wire::TKind::Hello) return false;
  constexpr std::uint32_t DriverUpdate = 4;
  const Platform::Wire::TMessage request = Platform::Wire::EncodeRequest(Platform::Wire::TRequest{1, DriverUpdate, 0, 0, 0});
  if (!client.Send(request.data(), request.size())) return false;
  std::vector<Platform::Posix::TUniqueFd> fds;
  const auto reply = client.ReceiveReply(&fds);
  if (!reply || fds.size() != 1 || reply->BlockSize < Platform::Wire::MinBlockSize) return false;
  void* block = mmap(nullptr, reply->BlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0].Get(), 0);
  if (block == MAP_FAILED) return false;
  constexpr std::size_t NCardsOffset = 38;  // in the header, as Dravik.h lays it out
  std::memcpy(static_cast<unsigned char*>(block) + NCardsOffset, &count, sizeof count);
  munmap(block, reply->BlockSize);
  return true;
}

}  // namespace Testing
