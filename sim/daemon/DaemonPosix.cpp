// DaemonPosix.cpp - dravikd's event loop.
// One lock, two listening sockets, many clients, a steady tick.
#include "Daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "BlockAccess.h"
#include "DriverService.h"
#include "LogLine.h"
#include "MemoryBlockPosix.h"
#include "platform/channel/DevicesPosix.h"
#include "platform/base/Result.h"
#include "platform/channel/SocketMessagesPosix.h"
#include "platform/base/UniqueFd.h"

namespace Sim {

namespace {

namespace Wire = Platform::Wire;
using Platform::TError;
using Platform::TErrorKind;
using Platform::TStatus;
using Platform::Posix::TUniqueFd;

constexpr std::size_t MaxClients = 1000;

// How long the listeners rest when a client cannot be accepted and cannot be turned away.
constexpr std::uint64_t ListenerPauseNs = 100'000'000;

// ---- The lock file: one daemon per directory. ----

// An exclusive lock on DIR/dravikd.lock that holds the daemon's process id. A lock of a dead
// daemon goes away with it, so a crash never blocks the next start.
class TLock {
public:
  ~TLock() {
    if (FFile) unlink(FPath.c_str());  // while still holding the lock: nobody can take it in between
  }

  // Busy when another daemon holds it, naming that daemon.
  TStatus Take(const std::string& directory) {
    FPath = directory + "/" + LockFileName;
    for (int attempt = 0; attempt < 10; ++attempt) {
      TUniqueFd file(open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!file) return TError::FromErrno(TErrorKind::Io, "cannot open the lock file " + FPath, errno);
      if (flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK) return TError::FromErrno(TErrorKind::Io, "cannot lock " + FPath, error);
        char text[32] = {};
        const ssize_t got = pread(file.Get(), text, sizeof text - 1, 0);
        std::string pid = got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string("?");
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        return TError(TErrorKind::Busy,
                      "another dravikd (pid " + pid + ") already serves " + directory + " (it holds " + FPath + ")");
      }
      // The holder we waited for may have removed the file as it stopped: then our lock is on a
      // file that nobody else will ever open, and we must lock the new one instead.
      struct stat held{}, named{};
      if (fstat(file.Get(), &held) == 0 && stat(FPath.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
          held.st_dev == named.st_dev) {
        const std::string pid = std::to_string(static_cast<long>(getpid())) + "\n";
        if (ftruncate(file.Get(), 0) != 0 ||
            pwrite(file.Get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
          return TError::FromErrno(TErrorKind::Io, "cannot write " + FPath, errno);
        FFile = std::move(file);
        return {};
      }
    }
    return TError(TErrorKind::Io, "cannot lock " + FPath + ": it keeps being replaced");
  }

private:
  std::string FPath;
  TUniqueFd FFile;
};

// ---- Listening sockets. ----

class TListener {
public:
  ~TListener() {
    if (FSocket) {
      FSocket.Reset();
      unlink(FPath.c_str());
    }
  }

  TStatus Listen(const std::string& directory, const char* name) {
    FPath = directory + "/" + name;
    // We hold the lock, so a socket file here is left over by a daemon that died: remove it.
    struct stat info{};
    if (lstat(FPath.c_str(), &info) == 0) {
      if (!S_ISSOCK(info.st_mode))
        return TError(TErrorKind::Invalid, FPath + " exists and is not a socket; remove it or use another directory");
      if (unlink(FPath.c_str()) != 0)
        return TError::FromErrno(TErrorKind::Io, "cannot remove the stale socket " + FPath, errno);
    }
    FSocket = KM_TRY(Platform::Posix::ListenSeqPacket(FPath, 128, SOCK_NONBLOCK));  // from here on ours to remove
    return {};
  }

  int Fd() const { return FSocket.Get(); }
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
  TUniqueFd FSocket;
};

// ---- Clients. ----

struct TClient {
  TUniqueFd Socket;
  unsigned Id = 0;
  pid_t Pid = 0;
  uid_t Uid = 0;
};

// Never waits for a client: one that does not read its replies is dropped instead.
bool SendMessage(int fd, const Wire::TMessage& message, int passFd) {
  return Platform::Posix::SendWithDescriptor(fd, message.data(), message.size(), passFd, MSG_DONTWAIT);
}

// `served` with Full: the number of clients served, which the client's error names.
void SendRefusal(int fd, Wire::TResult why, std::size_t served = 0) {
  Wire::TReply refusal;
  refusal.Kind = Wire::TKind::Refused;
  refusal.Result = why;
  refusal.Status = static_cast<std::uint32_t>(served);
  SendMessage(fd, Wire::EncodeReply(refusal), -1);
}

class TServer {
public:
  explicit TServer(const TDaemonOptions& options) : FOptions(options) {}
  int Run();

private:
  TStatus Setup();
  void Loop();
  void Accept(int listenFd);
  void Admit(TUniqueFd socket);
  enum class TShed { One, NoneWaiting, Failed };
  TShed ShedOne(int listenFd);
  void AcceptFailed(int error);
  void Drop(std::map<int, TClient>::iterator client);
  // False when the client is gone or must be dropped.
  bool Serve(TClient& client);
  void WatchDriverFields();
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogError(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const TDaemonOptions& FOptions;
  TLock FLock;
  std::unique_ptr<TMemoryFileBlock> FBlock;
  std::unique_ptr<TDriverService> FService;
  std::vector<std::unique_ptr<TListener>> FListeners;
  std::map<int, TClient> FClients;  // by the client's socket
  unsigned FNextId = 1;
  TUniqueFd FSignals;
  // Held for the moment when the descriptor table is full: closed, it makes room to accept one
  // waiting client and turn it away, so that no connection stays queued and polled for ever.
  TUniqueFd FSpare;
  bool FCannotAccept = false;        // an episode of failing accepts is under way
  std::size_t FTurnedAway = 0;       // clients refused since MaxClients were served: an episode when not 0
  std::uint64_t FListenersRestUntil = 0;
  int FStopSignal = 0;
  std::uint32_t FSeenCallBack = 0;
  std::uint16_t FSeenFlags[CardCount] = {};
};

void TServer::Log(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteLogLine(FOptions.Out, format, arguments);
  va_end(arguments);
}

void TServer::LogError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteLogLine(FOptions.Err, format, arguments);
  va_end(arguments);
}

TStatus TServer::Setup() {
  KM_TRY(Platform::Posix::EnsureDeviceDirectory(FOptions.Directory));
  KM_TRY(FLock.Take(FOptions.Directory));
  FBlock = KM_TRY(TMemoryFileBlock::Create());
  FService = std::make_unique<TDriverService>(*FBlock, FOptions.Config, SteadyNowNs());

  // Stop signals arrive through a descriptor in the loop, never in the middle of a request.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &stops, nullptr) != 0)
    return TError::FromErrno(TErrorKind::Io, "cannot block the stop signals", errno);
  FSignals.Reset(signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!FSignals) return TError::FromErrno(TErrorKind::Io, "cannot create a signalfd", errno);
  signal(SIGPIPE, SIG_IGN);
  FSpare.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));

  for (const char* name : SocketNames) {
    FListeners.push_back(std::make_unique<TListener>());
    KM_TRY(FListeners.back()->Listen(FOptions.Directory, name));
  }
  return {};
}

// Once per episode, however often the loop comes back to a listener meanwhile.
void TServer::AcceptFailed(int error) {
  if (FCannotAccept) return;
  FCannotAccept = true;
  LogError("dravikd: cannot accept a client: %s; new clients are turned away until that passes",
           std::strerror(error));
}

TServer::TShed TServer::ShedOne(int listenFd) {
  if (!FSpare) return TShed::Failed;
  FSpare.Reset();
  TUniqueFd socket(accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  const int error = errno;
  const bool shed = socket.IsValid();
  if (shed) SendRefusal(socket.Get(), Wire::TResult::Full, FClients.size());
  socket.Reset();
  FSpare.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (shed) return TShed::One;
  return !FSpare || (error != EAGAIN && error != EWOULDBLOCK) ? TShed::Failed : TShed::NoneWaiting;
}

void TServer::Accept(int listenFd) {
  for (;;) {
    TUniqueFd socket(accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (socket) {
      if (FCannotAccept) {
        FCannotAccept = false;
        LogError("dravikd: accepting clients again");
      }
      Admit(std::move(socket));
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED) return;
    AcceptFailed(error);
    if (error == EMFILE || error == ENFILE) {
      const TShed shed = ShedOne(listenFd);
      if (shed == TShed::One) continue;
      if (shed == TShed::NoneWaiting) return;
    }
    // Nothing else helps at once: leave the listeners alone for a while.
    FListenersRestUntil = SteadyNowNs() + ListenerPauseNs;
    return;
  }
}

void TServer::Admit(TUniqueFd socket) {
  TClient client;
  client.Id = FNextId++;
  ucred peer{};
  socklen_t length = sizeof peer;
  const bool known = getsockopt(socket.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer;
  client.Pid = peer.pid;
  client.Uid = peer.uid;
  const bool trusted = known && (peer.uid == geteuid() || peer.uid == 0);
  if (!trusted) {
    SendRefusal(socket.Get(), Wire::TResult::Refused);
    Log("dravikd: refused client pid %ld uid %lu: not this user or root", static_cast<long>(peer.pid),
        static_cast<unsigned long>(peer.uid));
    return;
  }
  if (FClients.size() >= MaxClients) {
    // Once per episode: a crowd of clients would otherwise fill the log with one line each.
    SendRefusal(socket.Get(), Wire::TResult::Full, FClients.size());
    if (FTurnedAway++ == 0)
      Log("dravikd: serving %zu clients, the most it serves; new clients are turned away until one leaves "
          "(the first: pid %ld uid %lu)",
          FClients.size(), static_cast<long>(peer.pid), static_cast<unsigned long>(peer.uid));
    return;
  }
  Wire::TReply greeting;
  greeting.Kind = Wire::TKind::Hello;
  greeting.Status = static_cast<std::uint32_t>(getpid());
  if (!SendMessage(socket.Get(), Wire::EncodeReply(greeting), -1)) return;
  if (FOptions.Verbose)
    Log("client %u: connected, pid %ld uid %lu", client.Id, static_cast<long>(client.Pid),
        static_cast<unsigned long>(client.Uid));
  const int fd = socket.Get();
  client.Socket = std::move(socket);
  FClients.emplace(fd, std::move(client));
}

// One message per wake: poll reports the client again while more are queued, so nobody
// starves, and a round trip costs no read that finds nothing.
bool TServer::Serve(TClient& client) {
  unsigned char bytes[Wire::MessageSize + 1];
  bool descriptorsCut = false;
  ssize_t size;
  do {
    // Descriptors that a client sends along are closed at once: they could fill our table.
    size = Platform::Posix::ReceiveWithDescriptors(client.Socket.Get(), bytes, sizeof bytes, MSG_TRUNC | MSG_DONTWAIT,
                                                   descriptorsCut, [](TUniqueFd) {});
  } while (size < 0 && errno == EINTR);
  if (size < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (size == 0) return false;  // closed (an empty message reads the same on this socket type)
  // A longer message was cut to our buffer, one byte longer than any request: a bad size.
  const std::size_t length = static_cast<std::size_t>(size);
  const TServiced done = FService->Handle(bytes, length < sizeof bytes ? length : sizeof bytes, SteadyNowNs());
  if (FOptions.Verbose) {
    TRTDBlock* b = FBlock->Block();
    if (done.Result != Wire::TResult::Ok) {
      Log("client %u: bad request (%s, %zu bytes) -> error reply", client.Id, Wire::ResultName(done.Result), length);
    } else {
      Log("client %u: %s(%u) -> status %u; State %d RunFlag %u CallBack 0x%08X ActivateFlag %u %u %u %u; "
          "block %u%s%s",
          client.Id, ControlName(done.Request.Code), done.Request.In0, done.Status, Rtd::State(b).Load(),
          Rtd::RunFlag(b).Load(), Rtd::CallBack(b).Load(), Rtd::ActivateFlag(b, 0).Load(),
          Rtd::ActivateFlag(b, 1).Load(), Rtd::ActivateFlag(b, 2).Load(), Rtd::ActivateFlag(b, 3).Load(),
          FBlock->Generation(), done.Moved ? " (moved)" : "", done.AttachBlock ? " (memory file sent)" : "");
    }
  }
  return SendMessage(client.Socket.Get(), done.Reply, done.AttachBlock ? FBlock->Fd() : -1);
}

void TServer::Drop(std::map<int, TClient>::iterator client) {
  if (FOptions.Verbose) Log("client %u: closed", client->second.Id);
  FClients.erase(client);
  if (FTurnedAway != 0) {
    Log("dravikd: a client left: serving new clients again (%zu turned away meanwhile)", FTurnedAway);
    FTurnedAway = 0;
  }
}

// The fields that only clients write: shown when they change, since the driver reads them.
void TServer::WatchDriverFields() {
  TRTDBlock* b = FBlock->Block();
  const std::uint32_t callBack = Rtd::CallBack(b).Load();
  if (callBack != FSeenCallBack) {
    Log("block: CallBack 0x%08X", callBack);
    FSeenCallBack = callBack;
  }
  for (int card = 0; card < CardCount; ++card) {
    const std::uint16_t flag = Rtd::ActivateFlag(b, card).Load();
    if (flag != FSeenFlags[card]) {
      Log("block: card %d ActivateFlag %u", card, flag);
      FSeenFlags[card] = flag;
    }
  }
}

void TServer::Loop() {
  const auto period = static_cast<std::uint64_t>(1.0e9 / DaemonTickRate(FOptions.Config));
  std::uint64_t nextTick = SteadyNowNs() + period;
  enum class TSource { Signals, Listener, Client };
  std::vector<pollfd> entries;
  std::vector<TSource> sources;
  while (FStopSignal == 0) {
    entries.clear();
    sources.clear();
    entries.push_back({FSignals.Get(), POLLIN, 0});
    sources.push_back(TSource::Signals);
    for (const auto& [fd, client] : FClients) {
      entries.push_back({fd, POLLIN, 0});
      sources.push_back(TSource::Client);
    }
    // The listeners last: clients that closed give their descriptors back before new ones come.
    const std::uint64_t now = SteadyNowNs();
    const bool listening = now >= FListenersRestUntil;
    if (listening)
      for (const auto& listener : FListeners) {
        entries.push_back({listener->Fd(), POLLIN, 0});
        sources.push_back(TSource::Listener);
      }

    std::uint64_t wake = nextTick;
    if (!listening && FListenersRestUntil < wake) wake = FListenersRestUntil;
    const std::uint64_t wait = wake > now ? wake - now : 0;
    const timespec timeout{static_cast<time_t>(wait / 1'000'000'000u), static_cast<long>(wait % 1'000'000'000u)};
    const int ready = ppoll(entries.data(), entries.size(), &timeout, nullptr);
    if (ready < 0 && errno != EINTR) {
      LogError("dravikd: poll: %s", std::strerror(errno));
      return;
    }

    if (const std::uint64_t after = SteadyNowNs(); after >= nextTick) {
      FService->Tick(after);
      if (FOptions.Verbose) WatchDriverFields();
      nextTick += period;
      if (nextTick <= after) nextTick = after + period;  // after a stall, no burst of ticks
    }
    if (ready <= 0) continue;

    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].revents == 0) continue;
      switch (sources[i]) {
        case TSource::Signals: {
          signalfd_siginfo info{};
          while (read(FSignals.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            FStopSignal = static_cast<int>(info.ssi_signo);
          break;
        }
        case TSource::Listener:
          if (entries[i].revents & POLLIN) Accept(entries[i].fd);
          break;
        case TSource::Client: {
          const auto found = FClients.find(entries[i].fd);
          if (found == FClients.end()) break;
          // Read what is there first: a client may send its last request and close at once.
          const bool keep = (entries[i].revents & POLLIN) ? Serve(found->second)
                                                          : (entries[i].revents & (POLLHUP | POLLERR)) == 0;
          if (!keep) Drop(found);
          break;
        }
      }
    }
  }
}

int TServer::Run() {
  if (TStatus ready = Setup(); !ready) {
    std::fprintf(FOptions.Err, "dravikd: %s\n", ready.Error().Describe().c_str());
    return ready.Error().Kind == TErrorKind::Busy ? ExitAlreadyRuns : ExitFailure;
  }
  const TSimConfig& config = FOptions.Config;
  std::string ports;
  for (int card = 0; card < config.NCards; ++card) {
    char port[16];
    std::snprintf(port, sizeof port, "%s0x%03X", card == 0 ? "" : " ", Rtd::Port(FBlock->Block(), card).Load());
    ports += port;
  }
  Log("dravikd: pid %ld serving %s as DRAVIK.VXD and DRAVIK", static_cast<long>(getpid()),
      FOptions.Directory.c_str());
  Log("dravikd: %u card%s (ports %s), %u scans/s, mains %u Hz, tick %g/s%s", config.NCards,
      config.NCards == 1 ? "" : "s", ports.c_str(), config.Fscan, config.Mainsf, DaemonTickRate(config),
      config.MoveBlock ? ", block moves on each command request" : "");
  Loop();
  if (FTurnedAway != 0) Log("dravikd: %zu clients turned away for want of room, to the end", FTurnedAway);
  FClients.clear();
  FSignals.Reset();
  if (FStopSignal != 0) Log("dravikd: stopped by %s", strsignal(FStopSignal));
  return FStopSignal != 0 ? ExitStopped : ExitFailure;
}

}  // namespace

int RunDaemon(const TDaemonOptions& options) {
  TServer server(options);
  return server.Run();
}

}  // namespace Sim

// Where dravikd serves on POSIX: a device directory of this user.
namespace Sim {

std::string DefaultDirectory() { return Platform::Posix::DeviceDirectoryPath(); }

const char* const ProgramDescription =
    "dravikd - the simulated DRAVIK driver, shared by every process of this user.\n"
    "Listens as DRAVIK.VXD and DRAVIK in the device directory, so that the library's device\n"
    "names reach it, and runs in the foreground until SIGTERM, SIGINT or SIGHUP.";

const char* const DirectoryOptionHelp =
    "device directory (default: $DRAVIK_DEVICE_DIR, else $XDG_RUNTIME_DIR/dravik, else "
    "dravik-UID in the temporary directory); created with mode 0700";

const char* const StopOptionHelp = nullptr;  // SIGTERM stops it

const double DefaultTickLimitHere = DefaultTickLimit;
const char* const TickRateOptionHelp =
    "how often the block is brought up to date, per second: above 0, at most 10000, or fscan "
    "(the default: at the scan rate, at most 1000)";

}  // namespace Sim
