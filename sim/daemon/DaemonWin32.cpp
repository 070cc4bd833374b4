// DaemonWin32.cpp - dravikd.exe's server.
// A lock, two pipes with a thread each, a thread per client, a steady tick.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BlockAccess.h"
#include "Daemon.h"
#include "DriverService.h"
#include "LogLine.h"
#include "MappingBlockWin32.h"
#include "UserSecurityWin32.h"
#include "platform/channel/DriverWire.h"
#include "platform/channel/DevicesWin32.h"
#include "platform/base/Win32Error.h"

// The requests are handled one at a time under one lock, by the same service as on POSIX; the
// tick runs in the main thread between them. Every named object carries a security descriptor
// that admits this user alone, and a client whose process runs as another user is refused as
// well. A stop (the stop event, which dravikd --stop sets, or a console control event) wakes
// every thread; each ends what it does and the daemon exits 0.
namespace Sim {

namespace {

namespace Wire = Platform::Wire;
namespace Names = Platform::Win32;
using Platform::TError;
using Platform::TErrorKind;
using Platform::TStatus;

constexpr std::size_t MaxClients = 1000;
constexpr DWORD WriteTimeoutMilliseconds = 2000;

class TOwnedHandle {
public:
  explicit TOwnedHandle(HANDLE handle = nullptr) : FHandle(handle) {}
  ~TOwnedHandle() { Reset(); }
  TOwnedHandle(const TOwnedHandle&) = delete;
  TOwnedHandle& operator=(const TOwnedHandle&) = delete;
  void Reset(HANDLE handle = nullptr) {
    if (FHandle != nullptr && FHandle != INVALID_HANDLE_VALUE) ::CloseHandle(FHandle);
    FHandle = handle;
  }
  HANDLE Get() const { return FHandle; }
  explicit operator bool() const { return FHandle != nullptr && FHandle != INVALID_HANDLE_VALUE; }

private:
  HANDLE FHandle;
};

// The stop event, for the console's control handler.
std::atomic<HANDLE> StopEvent{nullptr};

BOOL WINAPI OnConsoleControl(DWORD /*event*/) {
  if (HANDLE stop = StopEvent.load(); stop != nullptr) ::SetEvent(stop);
  return TRUE;
}

class TServer {
public:
  explicit TServer(const TDaemonOptions& options) : FOptions(options) {}
  int Run();

private:
  TStatus Setup();
  int StopOther();
  Platform::TResult<HANDLE> NewPipe(const std::string& name, bool first);
  void Listen(HANDLE firstPipe, std::string name);
  void Serve(HANDLE pipe, unsigned id);
  // Waits for an overlapped transfer on `pipe`; false on a stop, a failure or (for a write) a timeout.
  bool Finish(HANDLE pipe, OVERLAPPED& overlapped, DWORD timeout, DWORD& done, DWORD& error);
  bool Send(HANDLE pipe, HANDLE event, const Wire::TMessage& message);
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogError(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const TDaemonOptions& FOptions;
  std::string FSid, FSpace;
  std::unique_ptr<Win32::TUserOnlySecurity> FSecurity;
  TOwnedHandle FLock, FStop;
  std::mutex FServiceLock;  // the block and the service: one request or tick at a time
  std::unique_ptr<Win32::TMappingBlock> FBlock;
  std::unique_ptr<TDriverService> FService;
  std::mutex FLogLock;
  std::vector<std::thread> FListeners;
  struct TClientThread {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  std::mutex FClientsLock;
  std::vector<TClientThread> FClients;
  std::size_t FTurnedAway = 0;  // clients refused since MaxClients were served (under FClientsLock)
  std::atomic<unsigned> FNextId{1};
};

void TServer::Log(const char* format, ...) {
  std::lock_guard guard(FLogLock);
  va_list arguments;
  va_start(arguments, format);
  WriteLogLine(FOptions.Out, format, arguments);
  va_end(arguments);
}

void TServer::LogError(const char* format, ...) {
  std::lock_guard guard(FLogLock);
  va_list arguments;
  va_start(arguments, format);
  WriteLogLine(FOptions.Err, format, arguments);
  va_end(arguments);
}

Platform::TResult<HANDLE> TServer::NewPipe(const std::string& name, bool first) {
  // The first instance claims the name: when another process has it, this daemon is not the one.
  const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE pipe = ::CreateNamedPipeA(name.c_str(), openMode, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, Wire::MessageSize * 4, Wire::MessageSize * 4, 0,
                                   FSecurity->Attributes());
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (first && (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY))
      return TError(TErrorKind::Busy, "another process already serves the pipe " + name);
    return Names::FromCode(TErrorKind::Io, "cannot create the pipe " + name, code);
  }
  return pipe;
}

TStatus TServer::Setup() {
  FSpace = KM_TRY(Names::CheckDeviceSpace(FOptions.Directory));
  FSid = KM_TRY(Names::UserSid());
  FSecurity = KM_TRY(Win32::TUserOnlySecurity::Create());
  const std::string lock = Names::LockName(FSid, FSpace);
  FLock.Reset(::CreateMutexA(FSecurity->Attributes(), FALSE, lock.c_str()));
  const DWORD lockError = ::GetLastError();
  if (!FLock && lockError != ERROR_ACCESS_DENIED)
    return Names::FromCode(TErrorKind::Io, "cannot create the lock " + lock, lockError);
  if (!FLock || lockError == ERROR_ALREADY_EXISTS)
    return TError(TErrorKind::Busy, "another dravikd already serves " + FSpace + " (it holds " + lock + ")");
  const std::string stop = Names::StopEventName(FSid, FSpace);
  FStop.Reset(::CreateEventA(FSecurity->Attributes(), TRUE, FALSE, stop.c_str()));
  if (!FStop) return Names::FromLastError(TErrorKind::Io, "cannot create the stop event " + stop);
  if (::GetLastError() == ERROR_ALREADY_EXISTS)
    return TError(TErrorKind::Busy, "the stop event " + stop + " exists already, made by another process");
  StopEvent.store(FStop.Get());
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  FBlock = KM_TRY(Win32::TMappingBlock::Create(
      [sid = FSid, space = FSpace](std::uint32_t generation) { return Names::BlockMappingName(sid, space, generation); },
      FSecurity->Attributes()));
  FService = std::make_unique<TDriverService>(*FBlock, FOptions.Config, SteadyNowNs());
  for (const char* name : SocketNames) {
    const std::string pipeName = Names::PipeName(FSid, FSpace, name);
    HANDLE first = KM_TRY(NewPipe(pipeName, true));
    FListeners.emplace_back([this, first, pipeName] { Listen(first, pipeName); });
  }
  return {};
}

bool TServer::Finish(HANDLE pipe, OVERLAPPED& overlapped, DWORD timeout, DWORD& done, DWORD& error) {
  const HANDLE waits[2] = {FStop.Get(), overlapped.hEvent};
  const DWORD woken = ::WaitForMultipleObjects(2, waits, FALSE, timeout);
  if (woken != WAIT_OBJECT_0 + 1) {
    ::CancelIo(pipe);
    ::GetOverlappedResult(pipe, &overlapped, &done, TRUE);  // the buffer is ours again after this
    error = ERROR_OPERATION_ABORTED;
    return false;
  }
  if (!::GetOverlappedResult(pipe, &overlapped, &done, FALSE)) {
    error = ::GetLastError();
    return false;
  }
  error = ERROR_SUCCESS;
  return true;
}

void TServer::Listen(HANDLE firstPipe, std::string name) {
  TOwnedHandle event(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
  HANDLE pipe = firstPipe;
  while (::WaitForSingleObject(FStop.Get(), 0) == WAIT_TIMEOUT) {
    if (pipe == INVALID_HANDLE_VALUE) {
      auto made = NewPipe(name, false);
      if (!made) {
        LogError("dravikd: %s; trying again", made.Error().Describe().c_str());
        if (::WaitForSingleObject(FStop.Get(), 100) != WAIT_TIMEOUT) break;
        continue;
      }
      pipe = *made;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.Get();
    ::ResetEvent(event.Get());
    bool connected = ::ConnectNamedPipe(pipe, &overlapped) != FALSE;
    if (!connected) {
      const DWORD code = ::GetLastError();
      DWORD done = 0, error = 0;
      if (code == ERROR_PIPE_CONNECTED)
        connected = true;
      else if (code == ERROR_IO_PENDING)
        connected = Finish(pipe, overlapped, INFINITE, done, error);
    }
    if (!connected) {
      ::CloseHandle(pipe);
      pipe = INVALID_HANDLE_VALUE;
      continue;
    }
    const unsigned id = FNextId++;
    std::lock_guard guard(FClientsLock);
    // Threads of clients that have gone are joined here, so that their number stays bounded.
    for (auto it = FClients.begin(); it != FClients.end();) {
      if (it->Done->load()) {
        it->Thread.join();
        it = FClients.erase(it);
      } else {
        ++it;
      }
    }
    if (FTurnedAway != 0 && FClients.size() < MaxClients) {
      Log("dravikd: a client left: serving new clients again (%lu turned away meanwhile)",
          static_cast<unsigned long>(FTurnedAway));
      FTurnedAway = 0;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    if (FClients.size() >= MaxClients) {
      // Once per episode: a crowd of clients would otherwise fill the log with one line each.
      if (FTurnedAway++ == 0)
        Log("dravikd: serving %lu clients, the most it serves; new clients are turned away until one leaves",
            static_cast<unsigned long>(FClients.size()));
      Wire::TReply refusal;
      refusal.Kind = Wire::TKind::Refused;
      refusal.Result = Wire::TResult::Full;
      refusal.Status = static_cast<std::uint32_t>(FClients.size());
      Send(pipe, event.Get(), Wire::EncodeReply(refusal));
      ::DisconnectNamedPipe(pipe);
      ::CloseHandle(pipe);
    } else {
      FClients.push_back({std::thread([this, pipe, id, done] {
                            Serve(pipe, id);
                            done->store(true);
                          }),
                          done});
    }
    pipe = INVALID_HANDLE_VALUE;
  }
  if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
}

bool TServer::Send(HANDLE pipe, HANDLE event, const Wire::TMessage& message) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  ::ResetEvent(event);
  DWORD done = 0, error = 0;
  if (!::WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), nullptr, &overlapped) &&
      ::GetLastError() != ERROR_IO_PENDING)
    return false;
  // A client that does not read its replies is dropped instead of waited for.
  return Finish(pipe, overlapped, WriteTimeoutMilliseconds, done, error) && done == message.size();
}

void TServer::Serve(HANDLE pipe, unsigned id) {
  TOwnedHandle owned(pipe);
  TOwnedHandle event(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!event) return;
  ULONG pid = 0;
  const bool known = ::GetNamedPipeClientProcessId(pipe, &pid) != FALSE;
  const std::string user = known ? Names::ProcessUserSid(pid) : std::string();
  if (user != FSid) {
    Wire::TReply refusal;
    refusal.Kind = Wire::TKind::Refused;
    refusal.Result = Wire::TResult::Refused;
    Send(pipe, event.Get(), Wire::EncodeReply(refusal));
    Log("dravikd: refused client pid %lu: %s", static_cast<unsigned long>(pid),
        user.empty() ? "its user cannot be read" : ("user " + user + " is not this user").c_str());
    ::DisconnectNamedPipe(pipe);
    return;
  }
  Wire::TReply greeting;
  greeting.Kind = Wire::TKind::Hello;
  greeting.Status = ::GetCurrentProcessId();
  if (!Send(pipe, event.Get(), Wire::EncodeReply(greeting))) return;
  if (FOptions.Verbose) Log("client %u: connected, pid %lu", id, static_cast<unsigned long>(pid));
  for (;;) {
    unsigned char bytes[Wire::MessageSize + 1];
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.Get();
    ::ResetEvent(event.Get());
    DWORD size = 0, error = ERROR_SUCCESS;
    bool read = ::ReadFile(pipe, bytes, sizeof bytes, nullptr, &overlapped) != FALSE;
    const DWORD started = read ? ERROR_SUCCESS : ::GetLastError();
    if (read || started == ERROR_IO_PENDING || started == ERROR_MORE_DATA)
      read = Finish(pipe, overlapped, INFINITE, size, error);
    else
      error = started;
    if (!read && error == ERROR_MORE_DATA) {
      // Longer than any request: the rest of it is read and dropped, the request has a bad size.
      unsigned char rest[256];
      DWORD more = 0;
      while (!::ReadFile(pipe, rest, sizeof rest, &more, nullptr) && ::GetLastError() == ERROR_MORE_DATA) {
      }
      size = sizeof bytes;
    } else if (!read) {
      break;  // closed, failed, or the daemon stops
    }
    TServiced done;
    {
      std::lock_guard guard(FServiceLock);
      done = FService->Handle(bytes, size, SteadyNowNs());
      if (FOptions.Verbose) {
        TRTDBlock* b = FBlock->Block();
        if (done.Result != Wire::TResult::Ok)
          Log("client %u: bad request (%s, %lu bytes) -> error reply", id, Wire::ResultName(done.Result),
              static_cast<unsigned long>(size));
        else
          Log("client %u: %s(%u) -> status %u; State %d RunFlag %u CallBack 0x%08X; block %u%s%s", id,
              ControlName(done.Request.Code), done.Request.In0, done.Status, Rtd::State(b).Load(),
              Rtd::RunFlag(b).Load(), Rtd::CallBack(b).Load(), FBlock->Generation(), done.Moved ? " (moved)" : "",
              done.AttachBlock ? " (mapping named)" : "");
      }
    }
    if (!Send(pipe, event.Get(), done.Reply)) break;
  }
  if (FOptions.Verbose) Log("client %u: closed", id);
  ::DisconnectNamedPipe(pipe);
}

int TServer::StopOther() {
  const Platform::TResult<std::string> space = Names::CheckDeviceSpace(FOptions.Directory);
  const Platform::TResult<std::string> sid = Names::UserSid();
  if (!space || !sid) {
    std::fprintf(FOptions.Err, "dravikd: %s\n", (!space ? space.Error() : sid.Error()).Describe().c_str());
    return ExitUsage;
  }
  const std::string name = Names::StopEventName(*sid, *space);
  TOwnedHandle stop(::OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str()));
  if (!stop) {
    std::fprintf(FOptions.Err, "dravikd: no dravikd serves %s (no event %s)\n", space->c_str(), name.c_str());
    return ExitFailure;
  }
  ::SetEvent(stop.Get());
  // Until the daemon has let go of its lock: then its pipes and block are gone as well.
  const std::string lock = Names::LockName(*sid, *space);
  for (int waited = 0; waited < 10000; waited += 20) {
    TOwnedHandle held(::OpenMutexA(SYNCHRONIZE, FALSE, lock.c_str()));
    if (!held) {
      Log("dravikd: the dravikd serving %s has stopped", space->c_str());
      return ExitStopped;
    }
    held.Reset();
    ::Sleep(20);
  }
  std::fprintf(FOptions.Err, "dravikd: the dravikd serving %s did not stop within 10 s\n", space->c_str());
  return ExitFailure;
}

int TServer::Run() {
  if (FOptions.Stop) return StopOther();
  if (TStatus ready = Setup(); !ready) {
    std::fprintf(FOptions.Err, "dravikd: %s\n", ready.Error().Describe().c_str());
    if (FStop) ::SetEvent(FStop.Get());
    for (std::thread& listener : FListeners) listener.join();
    StopEvent.store(nullptr);
    const TErrorKind kind = ready.Error().Kind;
    return kind == TErrorKind::Busy ? ExitAlreadyRuns : kind == TErrorKind::Invalid ? ExitUsage : ExitFailure;
  }
  const TSimConfig& config = FOptions.Config;
  std::string ports;
  for (int card = 0; card < config.NCards; ++card) {
    char port[16];
    std::snprintf(port, sizeof port, "%s0x%03X", card == 0 ? "" : " ", Rtd::Port(FBlock->Block(), card).Load());
    ports += port;
  }
  Log("dravikd: pid %lu serving %s as DRAVIK.VXD and DRAVIK (%s)", static_cast<unsigned long>(::GetCurrentProcessId()),
      FSpace.c_str(), Names::PipeName(FSid, FSpace, "DRAVIK.VXD").c_str());
  Log("dravikd: %u card%s (ports %s), %u scans/s, mains %u Hz, tick %g/s%s", config.NCards,
      config.NCards == 1 ? "" : "s", ports.c_str(), config.Fscan, config.Mainsf, DaemonTickRate(config),
      config.MoveBlock ? ", block moves on each command request" : "");
  const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1.0e9 / DaemonTickRate(config)));
  // The tick sleeps (Sleep): a wait on the stop event with a timeout at each tick would cost
  // far more under Wine, where every wait on an object is a call to its server. A thread of
  // its own waits for the stop instead.
  std::atomic<bool> stopping{false};
  std::thread stopWatch([this, &stopping] {
    ::WaitForSingleObject(FStop.Get(), INFINITE);
    stopping.store(true);
  });
  auto next = std::chrono::steady_clock::now() + period;
  while (!stopping.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (next > now) ::Sleep(static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
    if (stopping.load()) break;
    {
      std::lock_guard guard(FServiceLock);
      FService->Tick(SteadyNowNs());
    }
    next += period;
    if (next <= std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + period;
  }
  stopWatch.join();
  for (std::thread& listener : FListeners) listener.join();
  {
    std::lock_guard guard(FClientsLock);
    for (TClientThread& client : FClients) client.Thread.join();
    FClients.clear();
  }
  StopEvent.store(nullptr);
  Log("dravikd: stopped");
  return ExitStopped;
}

}  // namespace

int RunDaemon(const TDaemonOptions& options) {
  TServer server(options);
  return server.Run();
}

}  // namespace Sim

// Where dravikd.exe serves on Windows: a name space of this user's named objects.
namespace Sim {

// As the library reads it; RunDaemon checks that it is a plain name.
std::string DefaultDirectory() {
  const char* value = std::getenv("DRAVIK_DEVICE_DIR");
  return value != nullptr && value[0] != '\0' ? std::string(value) : std::string("default");
}

const char* const ProgramDescription =
    "dravikd - the simulated DRAVIK driver, shared by every process of this user.\n"
    "Serves DRAVIK.VXD and DRAVIK on the named pipes \\\\.\\pipe\\dravik.SID.SPACE.NAME, with the block\n"
    "in the file mapping Local\\dravik.SID.SPACE.block.N, all open to this user only, so that the\n"
    "library's device names reach it; runs until Ctrl+C, Ctrl+Break or dravikd --stop.";

const char* const DirectoryOptionHelp =
    "name space SPACE of the pipes and the block (default: %DRAVIK_DEVICE_DIR%, else default): "
    "letters, digits, '.', '_', '-'";

const char* const StopOptionHelp = "stop the dravikd that serves the name space, and exit";

// Each wake of the tick costs some 30 microseconds of processor time under Wine, as measured
// by bench/DaemonPipeWin32_bench.cpp: a thousand a second are nearly 3 % of a core for a daemon
// that nobody asks anything. Every 4 ms still brings each row of a reader at 100 rows a second a
// new scan, and the counters are computed from the time, so they count as fast.
const double DefaultTickLimitHere = 250.0;
const char* const TickRateOptionHelp =
    "how often the block is brought up to date, per second: above 0, at most 10000, or fscan "
    "(the default: at the scan rate, at most 250)";

}  // namespace Sim
