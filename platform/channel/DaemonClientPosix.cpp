// DaemonClientPosix.cpp - connecting to a driver daemon, checked request/reply, reconnecting.
// And mapping its block below 4 GiB.
#include "DaemonClientPosix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/channel/DriverWire.h"
#include "platform/channel/DevicesPosix.h"
#include "platform/channel/SocketMessagesPosix.h"

namespace Platform::Posix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MaxPassedFds = 4;

struct TReceived {
  bool Ok = false;       // one message arrived (of any size)
  bool Closed = false;   // the daemon closed the connection, or the socket failed
  std::size_t Size = 0;  // the message's real size, also when it was longer than the buffer
  Wire::TMessage Bytes{};
  std::array<TUniqueFd, MaxPassedFds> Fds;
  std::size_t FdCount = 0;
  bool FdsTruncated = false;
};

// Waits until `fd` is readable or the deadline passes; false on timeout or error.
bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// One message, waiting at most until the deadline. The wait is the blocking receive itself
// (bounded by SO_RCVTIMEO, set at open), so that a round trip costs one send and one receive,
// as on a bare socket; poll is used only while a late reply is being skipped.
TReceived Receive(int fd, Clock::time_point deadline, bool blocking) {
  TReceived received;
  if (!blocking && !WaitReadable(fd, deadline)) return received;
  ssize_t size;
  do {
    size = ReceiveWithDescriptors(fd, received.Bytes.data(), received.Bytes.size(),
                                  MSG_TRUNC | (blocking ? 0 : MSG_DONTWAIT), received.FdsTruncated,
                                  [&received](TUniqueFd passed) {
                                    if (received.FdCount < MaxPassedFds) received.Fds[received.FdCount++] = std::move(passed);
                                  });
  } while (size < 0 && errno == EINTR && Clock::now() < deadline);
  if (size <= 0) {
    received.Closed = size == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    received.FdCount = 0;
    received.Fds = {};
    return received;
  }
  received.Ok = true;
  received.Size = static_cast<std::size_t>(size);
  return received;
}

// The peer of `fd` runs as this user or as root; an error naming `path` otherwise.
TStatus CheckPeer(int fd, const std::string& path) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
    return TError(TErrorKind::Refused, "the daemon at " + path + " cannot be identified");
  if (peer.uid != geteuid() && peer.uid != 0)
    return TError(TErrorKind::Refused, "the daemon at " + path + " runs as uid " + std::to_string(peer.uid) +
                                           " (pid " + std::to_string(peer.pid) + "), not as this user or root");
  return {};
}

}  // namespace

TResult<TUniqueFd> TDaemonConnection::Connect(const std::string& socketPath) {
  // A connect to a daemon whose backlog is full waits; not for ever.
  TUniqueFd socket = KM_TRY(ConnectSeqPacket(socketPath, std::chrono::milliseconds(TimeoutMilliseconds)));
  KM_TRY(CheckPeer(socket.Get(), socketPath));
  TReceived hello = Receive(socket.Get(), Clock::now() + std::chrono::milliseconds(TimeoutMilliseconds), true);
  if (!hello.Ok) {
    if (hello.Closed) return TError(TErrorKind::Refused, "the daemon at " + socketPath + " closed without a greeting");
    return TError(TErrorKind::Timeout, "the daemon at " + socketPath + " sent no greeting within " +
                                           std::to_string(TimeoutMilliseconds / 1000) + " s");
  }
  const auto greeting = hello.FdCount == 0 ? Wire::DecodeReply(hello.Bytes.data(), hello.Size) : std::nullopt;
  if (greeting && greeting->Kind == Wire::TKind::Refused)
    return TError(greeting->Result == Wire::TResult::Full ? TErrorKind::Busy : TErrorKind::Refused,
                  "the daemon at " + socketPath + " " + Wire::RefusalReason(*greeting));
  if (!greeting || greeting->Kind != Wire::TKind::Hello || greeting->Result != Wire::TResult::Ok)
    return TError(TErrorKind::Protocol, "the daemon at " + socketPath + " did not greet us as the messages say");
  return socket;
}

TResult<std::unique_ptr<TDaemonConnection>> TDaemonConnection::Open(const std::string& directory,
                                                                    const std::string& socketPath) {
  TUniqueFd socket = KM_TRY(Connect(socketPath));
  return std::unique_ptr<TDaemonConnection>(new TDaemonConnection(directory, socketPath, std::move(socket)));
}

TDaemonConnection::TDaemonConnection(std::string directory, std::string socketPath, TUniqueFd socket)
    : FDirectory(std::move(directory)), FSocketPath(std::move(socketPath)), FSocket(std::move(socket)) {}

TDaemonConnection::~TDaemonConnection() { KeepClosedBlock(FMapping, FMappingSize); }

TStatus TDaemonConnection::Reconnect() {
  // The directory is checked again: a socket there is trusted only while it is ours alone.
  KM_TRY(CheckDeviceDirectory(FDirectory));
  FSocket = KM_TRY(Connect(FSocketPath));
  FBroken = false;
  FGeneration = 0;  // the new daemon counts its own generations: its reply brings its block
  return {};
}

bool TDaemonConnection::Closed() {
  std::unique_lock guard(FLock, std::try_to_lock);
  if (!guard.owns_lock()) return false;
  if (FBroken || !FSocket.IsValid()) return true;
  pollfd entry{FSocket.Get(), POLLIN, 0};
  if (poll(&entry, 1, 0) <= 0) return false;
  if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  // Readable between replies: a late reply to a request that timed out, or the end of stream.
  char byte = 0;
  const ssize_t size = recv(FSocket.Get(), &byte, sizeof byte, MSG_PEEK | MSG_DONTWAIT);
  return size == 0 || (size < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

TResult<TDriverReply> TDaemonConnection::Control(std::uint32_t code, std::uint32_t in0, std::uint32_t in1) {
  std::lock_guard guard(FLock);
  if (FBroken) KM_TRY(Reconnect());
  if (++FSequence == 0) FSequence = 1;  // 0 marks the replies to requests that could not be read
  const std::uint32_t sequence = FSequence;
  if (!Send(sequence, code, in0, in1)) {
    // The daemon went away before the request reached it: the one serving the name now gets it.
    FBroken = true;
    KM_TRY(Reconnect());
    KM_TRY(Send(sequence, code, in0, in1));
  }
  return AwaitReply(sequence);
}

TStatus TDaemonConnection::Send(std::uint32_t sequence, std::uint32_t code, std::uint32_t in0, std::uint32_t in1) {
  const Wire::TMessage message = Wire::EncodeRequest(Wire::TRequest{sequence, code, in0, in1, FGeneration});
  ssize_t sent;
  do {
    sent = send(FSocket.Get(), message.data(), message.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(message.size()))
    return TError::FromErrno(TErrorKind::Io, "cannot send to the daemon at " + FSocketPath, errno);
  return {};
}

TResult<TDriverReply> TDaemonConnection::AwaitReply(std::uint32_t sequence) {
  // Made only when needed: a request that goes well builds no text.
  const auto malformed = [this] {
    return TError(TErrorKind::Protocol, "the daemon at " + FSocketPath + " answered out of the messages' rules");
  };
  const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMilliseconds);
  for (bool first = true;; first = false) {
    TReceived received = Receive(FSocket.Get(), deadline, first);
    if (!received.Ok) {
      // A timeout leaves the connection usable: a late reply is recognised by its sequence.
      if (!received.Closed) return TError(TErrorKind::Timeout, "no reply from the daemon at " + FSocketPath);
      FBroken = true;
      return TError(TErrorKind::Io, "the daemon at " + FSocketPath + " closed the connection");
    }
    const auto reply = received.FdsTruncated ? std::nullopt : Wire::DecodeReply(received.Bytes.data(), received.Size);
    if (!reply || reply->Kind != Wire::TKind::Reply) return malformed();
    // A reply to an earlier request that timed out: skip it.
    if (reply->Sequence != sequence && reply->Sequence != 0 &&
        static_cast<std::int32_t>(sequence - reply->Sequence) > 0)
      continue;
    const bool attached = (reply->Flags & Wire::FlagBlockAttached) != 0;
    const bool wellFormed = reply->Sequence == sequence && reply->Result == Wire::TResult::Ok &&
                            (reply->Flags & ~Wire::FlagBlockAttached) == 0 &&
                            received.FdCount == (attached ? 1u : 0u) && (reply->Generation != 0 || !attached);
    if (!wellFormed) return malformed();
    if (reply->Generation == 0) return TDriverReply{reply->Status, 0};  // the driver has no block now
    if (attached) {
      KM_TRY(TakeBlock(std::move(received.Fds[0]), reply->BlockSize, reply->Generation));
    } else if (reply->Generation != FGeneration || FMapping == nullptr) {
      return malformed();  // the daemon speaks of a block that we were never given
    }
    return TDriverReply{reply->Status, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(FMapping))};
  }
}

TStatus TDaemonConnection::TakeBlock(TUniqueFd fd, std::uint32_t size, std::uint32_t generation) {
  const auto refused = [this] {
    return TError(TErrorKind::Protocol, "the daemon at " + FSocketPath + " sent a block that cannot be mapped");
  };
  if (size < Wire::MinBlockSize || size > Wire::MaxBlockSize) return refused();
  struct stat info{};
  if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(size))
    return refused();
  // Only a memory file that can no longer shrink is mapped: a shrinking file would fault
  // (SIGBUS) the library's next access of the block.
  const int seals = fcntl(fd.Get(), F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return refused();
  void* mapping = KM_TRY(MapLow(fd.Get(), size));
  // The new block is mapped before the old one goes, so that its address differs.
  UnmapLow(FMapping, FMappingSize);
  FMapping = mapping;
  FMappingSize = size;
  FGeneration = generation;
  return {};
}

}  // namespace Platform::Posix
