// DaemonClient.cpp - connecting to a driver daemon, checked request/reply, and mapping its block below 4 GiB.
#include "DaemonClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Dravik.h"
#include "platform/DriverWire.h"
#include "platform/PosixDevices.h"
#include "platform/SocketMessages.h"

namespace Platform::Posix {

namespace {

using Clock = std::chrono::steady_clock;

struct TReceived {
  bool Ok = false;       // one message arrived (of any size)
  bool Closed = false;   // the daemon closed the connection, or the socket failed
  std::size_t Size = 0;  // the message's real size, also when it was longer than the buffer
  Wire::TMessage Bytes{};
  int Fds[4] = {-1, -1, -1, -1};
  int FdCount = 0;
  bool FdsTruncated = false;
};

void CloseFds(TReceived& received) {
  for (int i = 0; i < received.FdCount; ++i)
    if (received.Fds[i] >= 0) close(received.Fds[i]);
  received.FdCount = 0;
}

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
                                  [&received](int passed) {
                                    if (received.FdCount < 4)
                                      received.Fds[received.FdCount++] = passed;
                                    else
                                      close(passed);
                                  });
  } while (size < 0 && errno == EINTR && Clock::now() < deadline);
  if (size <= 0) {
    received.Closed = size == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    CloseFds(received);
    return received;
  }
  received.Ok = true;
  received.Size = static_cast<std::size_t>(size);
  return received;
}

bool SendAll(int fd, const Wire::TMessage& message) {
  ssize_t sent;
  do {
    sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(message.size());
}

// True when the peer of `fd` runs as this user or as root.
bool TrustedPeer(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return false;
  return peer.uid == geteuid() || peer.uid == 0;
}

}  // namespace

TDaemonConnection::TOpened TDaemonConnection::Open(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return {TOpenOutcome::NoDaemon, nullptr};
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return {TOpenOutcome::Failed, nullptr};
  // A connect to a daemon whose backlog is full waits; not for ever.
  const timeval timeout{TimeoutMilliseconds / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  int connected;
  do {
    connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    const int error = errno;
    close(fd);
    const bool nobody = error == ENOENT || error == ECONNREFUSED || error == ENOTSOCK || error == ENOTDIR;
    return {nobody ? TOpenOutcome::NoDaemon : TOpenOutcome::Failed, nullptr};
  }
  std::unique_ptr<TDaemonConnection> connection(new TDaemonConnection(fd));
  if (!TrustedPeer(fd)) return {TOpenOutcome::Failed, nullptr};

  TReceived hello = Receive(fd, Clock::now() + std::chrono::milliseconds(TimeoutMilliseconds), true);
  const bool greeted = hello.Ok && hello.FdCount == 0 && hello.Size == Wire::MessageSize;
  CloseFds(hello);
  if (!greeted) return {TOpenOutcome::Failed, nullptr};
  const auto reply = Wire::DecodeReply(hello.Bytes.data(), hello.Size);
  if (!reply || reply->Kind != Wire::TKind::Hello || reply->Result != Wire::TResult::Ok)
    return {TOpenOutcome::Failed, nullptr};
  return {TOpenOutcome::Connected, std::move(connection)};
}

TDaemonConnection::TDaemonConnection(int socket) : FSocket(socket) {}

TDaemonConnection::~TDaemonConnection() {
  close(FSocket);
  UnmapLow(FMapping, FMappingSize);
}

bool TDaemonConnection::Control(std::uint32_t code, std::uint32_t in0, std::uint32_t in1, std::uint32_t& status,
                                std::uint32_t& address) {
  std::lock_guard guard(FLock);
  status = 0;
  address = 0;
  std::uint32_t gotStatus = 0;
  std::uint32_t gotAddress = 0;
  if (FBroken || !Exchange(code, in0, in1, gotStatus, gotAddress)) return false;
  status = gotStatus;
  address = gotAddress;
  return true;
}

bool TDaemonConnection::Exchange(std::uint32_t code, std::uint32_t in0, std::uint32_t in1, std::uint32_t& status,
                                 std::uint32_t& address) {
  if (++FSequence == 0) FSequence = 1;  // 0 marks the replies to requests that could not be read
  const std::uint32_t sequence = FSequence;
  Wire::TRequest request{sequence, code, in0, in1, FGeneration};
  if (!SendAll(FSocket, Wire::EncodeRequest(request))) {
    FBroken = true;
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMilliseconds);
  for (bool first = true;; first = false) {
    TReceived received = Receive(FSocket, deadline, first);
    if (!received.Ok) {
      // A timeout leaves the connection usable: a late reply is recognised by its sequence.
      if (received.Closed) FBroken = true;
      return false;
    }
    const auto reply = received.FdsTruncated ? std::nullopt : Wire::DecodeReply(received.Bytes.data(), received.Size);
    if (!reply || reply->Kind != Wire::TKind::Reply) {
      CloseFds(received);
      return false;
    }
    // A reply to an earlier request that timed out: skip it.
    if (reply->Sequence != sequence && reply->Sequence != 0 &&
        static_cast<std::int32_t>(sequence - reply->Sequence) > 0) {
      CloseFds(received);
      continue;
    }
    const bool attached = (reply->Flags & Wire::FlagBlockAttached) != 0;
    const bool wellFormed = reply->Sequence == sequence && reply->Result == Wire::TResult::Ok &&
                            (reply->Flags & ~Wire::FlagBlockAttached) == 0 &&
                            received.FdCount == (attached ? 1 : 0) && (reply->Generation != 0 || !attached);
    if (!wellFormed) {
      CloseFds(received);
      return false;
    }
    if (reply->Generation == 0) {  // the driver has no block now
      status = reply->Status;
      address = 0;
      return true;
    }
    if (attached) {
      const int fd = received.Fds[0];
      const bool taken = TakeBlock(fd, reply->BlockSize, reply->Generation);
      close(fd);
      if (!taken) return false;
    } else if (reply->Generation != FGeneration || FMapping == nullptr) {
      return false;  // the daemon speaks of a block that we were never given
    }
    status = reply->Status;
    address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(FMapping));
    return true;
  }
}

bool TDaemonConnection::TakeBlock(int fd, std::uint32_t size, std::uint32_t generation) {
  if (size < sizeof(TRTDBlock) || size > Wire::MaxBlockSize) return false;
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(size)) return false;
  // Only a memory file that can no longer shrink is mapped: a shrinking file would fault
  // (SIGBUS) the library's next access of the block.
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return false;
  void* mapping = MapLow(fd, size);
  if (mapping == nullptr) return false;
  // The new block is mapped before the old one goes, so that its address differs.
  UnmapLow(FMapping, FMappingSize);
  FMapping = mapping;
  FMappingSize = size;
  FGeneration = generation;
  return true;
}

}  // namespace Platform::Posix
