// Daemon.cpp - dravikd's event loop: one lock, two listening sockets, many clients, a steady tick.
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
#include <vector>

#include "BlockAccess.h"
#include "DriverService.h"
#include "MemoryBlock.h"
#include "platform/SocketMessages.h"
#include "platform/PosixDevices.h"

namespace Sim {

namespace {

namespace Wire = Platform::Wire;

constexpr std::size_t MaxClients = 1000;

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// ---- The lock file: one daemon per directory. ----

// An exclusive lock on DIR/dravikd.lock that holds the daemon's process id. A lock of a dead
// daemon goes away with it, so a crash never blocks the next start.
class TLock {
public:
  ~TLock() {
    if (FFd >= 0) {
      unlink(FPath.c_str());  // while still holding the lock: nobody can take it in between
      close(FFd);
    }
  }

  // Empty on success; otherwise the message, and `busy` tells whether another daemon holds it.
  std::string Take(const std::string& directory, bool& busy) {
    busy = false;
    FPath = directory + "/" + LockFileName;
    for (int attempt = 0; attempt < 10; ++attempt) {
      const int fd = open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return ErrnoText("cannot open the lock file " + FPath);
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        char text[32] = {};
        const ssize_t got = pread(fd, text, sizeof text - 1, 0);
        close(fd);
        if (error != EWOULDBLOCK) return "cannot lock " + FPath + ": " + std::strerror(error);
        busy = true;
        std::string pid = got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string("?");
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        return "another dravikd (pid " + pid + ") already serves " + directory + " (it holds " + FPath + ")";
      }
      // The holder we waited for may have removed the file as it stopped: then our lock is on a
      // file that nobody else will ever open, and we must lock the new one instead.
      struct stat held{}, named{};
      if (fstat(fd, &held) == 0 && stat(FPath.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
          held.st_dev == named.st_dev) {
        const std::string pid = std::to_string(static_cast<long>(getpid())) + "\n";
        if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
          close(fd);
          return ErrnoText("cannot write " + FPath);
        }
        FFd = fd;
        return {};
      }
      close(fd);
    }
    return "cannot lock " + FPath + ": it keeps being replaced";
  }

private:
  std::string FPath;
  int FFd = -1;
};

// ---- Listening sockets. ----

class TListener {
public:
  ~TListener() {
    if (FFd >= 0) {
      close(FFd);
      unlink(FPath.c_str());
    }
  }

  std::string Listen(const std::string& directory, const char* name) {
    FPath = directory + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (FPath.size() >= sizeof address.sun_path) return "socket path " + FPath + " is too long for a Unix socket";
    std::memcpy(address.sun_path, FPath.c_str(), FPath.size() + 1);
    // We hold the lock, so a socket file here is left over by a daemon that died: remove it.
    struct stat info{};
    if (lstat(FPath.c_str(), &info) == 0) {
      if (!S_ISSOCK(info.st_mode)) return FPath + " exists and is not a socket; remove it or use another directory";
      if (unlink(FPath.c_str()) != 0) return ErrnoText("cannot remove the stale socket " + FPath);
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoText("cannot create a socket");
    const mode_t mask = umask(0077);  // the socket file is the user's alone from its first moment
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    umask(mask);
    if (bound != 0) {
      const std::string error = ErrnoText("cannot bind " + FPath);
      close(fd);
      return error;
    }
    FFd = fd;  // from here on the destructor removes the file
    if (listen(fd, 128) != 0) return ErrnoText("cannot listen on " + FPath);
    return {};
  }

  int Fd() const { return FFd; }
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
  int FFd = -1;
};

// ---- Clients. ----

struct TClient {
  int Fd = -1;
  unsigned Id = 0;
  pid_t Pid = 0;
  uid_t Uid = 0;
};

// Never waits for a client: one that does not read its replies is dropped instead.
bool SendMessage(int fd, const Wire::TMessage& message, int passFd) {
  return Platform::Posix::SendWithDescriptor(fd, message.data(), message.size(), passFd, MSG_DONTWAIT);
}

class TServer {
public:
  explicit TServer(const TDaemonOptions& options) : FOptions(options) {}
  int Run();

private:
  // Empty on success; otherwise why not, with the exit code in `code`.
  std::string Setup(int& code);
  void Loop();
  void Accept(int listenFd);
  // False when the client is gone or must be dropped.
  bool Serve(TClient& client);
  void WatchDriverFields();
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const TDaemonOptions& FOptions;
  TLock FLock;
  std::unique_ptr<TMemoryFileBlock> FBlock;
  std::unique_ptr<TDriverService> FService;
  std::vector<std::unique_ptr<TListener>> FListeners;
  std::map<int, TClient> FClients;
  unsigned FNextId = 1;
  int FSignalFd = -1;
  int FStopSignal = 0;
  std::uint32_t FSeenCallBack = 0;
  std::uint16_t FSeenFlags[CardCount] = {};
};

void TServer::Log(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(FOptions.Out, format, arguments);
  va_end(arguments);
  std::fputc('\n', FOptions.Out);
  std::fflush(FOptions.Out);
}

std::string TServer::Setup(int& code) {
  code = ExitFailure;
  if (std::string error = Platform::Posix::EnsureDeviceDirectory(FOptions.Directory); !error.empty()) return error;
  bool busy = false;
  if (std::string error = FLock.Take(FOptions.Directory, busy); !error.empty()) {
    if (busy) code = ExitAlreadyRuns;
    return error;
  }

  std::string error;
  FBlock = TMemoryFileBlock::Create(error);
  if (!FBlock) return error;
  FService = std::make_unique<TDriverService>(*FBlock, FOptions.Config, SteadyNowNs());

  // Stop signals arrive through a descriptor in the loop, never in the middle of a request.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) return ErrnoText("cannot block the stop signals");
  FSignalFd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (FSignalFd < 0) return ErrnoText("cannot create a signalfd");
  signal(SIGPIPE, SIG_IGN);

  for (const char* name : SocketNames) {
    auto listener = std::make_unique<TListener>();
    std::string failure = listener->Listen(FOptions.Directory, name);
    FListeners.push_back(std::move(listener));
    if (!failure.empty()) return failure;
  }
  return {};
}

void TServer::Accept(int listenFd) {
  for (;;) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
        std::fprintf(FOptions.Err, "dravikd: accept: %s\n", std::strerror(errno));
      return;
    }
    TClient client;
    client.Fd = fd;
    client.Id = FNextId++;
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer;
    client.Pid = peer.pid;
    client.Uid = peer.uid;
    Wire::TReply greeting;
    const bool trusted = known && (peer.uid == geteuid() || peer.uid == 0);
    if (!trusted || FClients.size() >= MaxClients) {
      greeting.Kind = Wire::TKind::Refused;
      greeting.Result = Wire::TResult::Refused;
      SendMessage(fd, Wire::EncodeReply(greeting), -1);
      close(fd);
      Log("dravikd: refused client pid %ld uid %lu: %s", static_cast<long>(peer.pid),
          static_cast<unsigned long>(peer.uid), trusted ? "too many clients" : "not this user or root");
      continue;
    }
    greeting.Kind = Wire::TKind::Hello;
    greeting.Status = static_cast<std::uint32_t>(getpid());
    if (!SendMessage(fd, Wire::EncodeReply(greeting), -1)) {
      close(fd);
      continue;
    }
    if (FOptions.Verbose)
      Log("client %u: connected, pid %ld uid %lu", client.Id, static_cast<long>(client.Pid),
          static_cast<unsigned long>(client.Uid));
    FClients.emplace(fd, client);
  }
}

// One message per wake: poll reports the client again while more are queued, so nobody
// starves, and a round trip costs no read that finds nothing.
bool TServer::Serve(TClient& client) {
  {
    unsigned char bytes[Wire::MessageSize + 1];
    bool descriptorsCut = false;
    ssize_t size;
    do {
      // Descriptors that a client sends along are closed at once: they could fill our table.
      size = Platform::Posix::ReceiveWithDescriptors(client.Fd, bytes, sizeof bytes, MSG_TRUNC | MSG_DONTWAIT,
                                                     descriptorsCut, [](int passed) { close(passed); });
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
    if (!SendMessage(client.Fd, done.Reply, done.AttachBlock ? FBlock->Fd() : -1)) return false;
  }
  return true;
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
  const auto period = static_cast<std::uint64_t>(1.0e9 / FOptions.Config.TickRate);
  std::uint64_t nextTick = SteadyNowNs() + period;
  std::vector<pollfd> entries;
  while (FStopSignal == 0) {
    entries.clear();
    entries.push_back({FSignalFd, POLLIN, 0});
    for (const auto& listener : FListeners) entries.push_back({listener->Fd(), POLLIN, 0});
    for (const auto& [fd, client] : FClients) entries.push_back({fd, POLLIN, 0});

    const std::uint64_t now = SteadyNowNs();
    const std::uint64_t wait = nextTick > now ? nextTick - now : 0;
    const timespec timeout{static_cast<time_t>(wait / 1'000'000'000u), static_cast<long>(wait % 1'000'000'000u)};
    const int ready = ppoll(entries.data(), entries.size(), &timeout, nullptr);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(FOptions.Err, "dravikd: poll: %s\n", std::strerror(errno));
      return;
    }

    if (const std::uint64_t after = SteadyNowNs(); after >= nextTick) {
      FService->Tick(after);
      if (FOptions.Verbose) WatchDriverFields();
      nextTick += period;
      if (nextTick <= after) nextTick = after + period;  // after a stall, no burst of ticks
    }
    if (ready <= 0) continue;

    if (entries[0].revents != 0) {
      signalfd_siginfo info{};
      while (read(FSignalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        FStopSignal = static_cast<int>(info.ssi_signo);
    }
    for (std::size_t i = 1; i <= FListeners.size(); ++i)
      if (entries[i].revents & POLLIN) Accept(entries[i].fd);
    for (std::size_t i = 1 + FListeners.size(); i < entries.size(); ++i) {
      if (entries[i].revents == 0) continue;
      const auto found = FClients.find(entries[i].fd);
      if (found == FClients.end()) continue;
      // Read what is there first: a client may send its last request and close at once.
      const bool keep = (entries[i].revents & POLLIN) ? Serve(found->second)
                                                      : (entries[i].revents & (POLLHUP | POLLERR)) == 0;
      if (!keep) {
        if (FOptions.Verbose) Log("client %u: closed", found->second.Id);
        close(found->first);
        FClients.erase(found);
      }
    }
  }
}

int TServer::Run() {
  int code = ExitFailure;
  if (std::string error = Setup(code); !error.empty()) {
    std::fprintf(FOptions.Err, "dravikd: %s\n", error.c_str());
    return code;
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
      config.NCards == 1 ? "" : "s", ports.c_str(), config.Fscan, config.Mainsf, config.TickRate,
      config.MoveBlock ? ", block moves on each command request" : "");
  Loop();
  for (const auto& [fd, client] : FClients) close(fd);
  FClients.clear();
  close(FSignalFd);
  if (FStopSignal != 0) Log("dravikd: stopped by %s", strsignal(FStopSignal));
  return FStopSignal != 0 ? ExitStopped : ExitFailure;
}

}  // namespace

int RunDaemon(const TDaemonOptions& options) {
  TServer server(options);
  return server.Run();
}

}  // namespace Sim
