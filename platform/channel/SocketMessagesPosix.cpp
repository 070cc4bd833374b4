// SocketMessagesPosix.cpp - connecting and listening on sequenced-packet Unix sockets.
// And sending one message with a descriptor.
#include "platform/channel/SocketMessagesPosix.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace Platform::Posix {

namespace {

TResult<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path)
    return TError(TErrorKind::Limit, "socket path " + path + " is too long for a Unix socket (at most " +
                                         std::to_string(sizeof address.sun_path - 1) + " bytes)");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

TErrorKind ConnectErrorKind(int error) {
  switch (error) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTSOCK:
    case ENOTDIR:
      return TErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EPROTOTYPE:  // a socket of another type listens there
      return TErrorKind::Refused;
    case EAGAIN:
    case ETIMEDOUT:
      return TErrorKind::Timeout;
    default:
      return TErrorKind::Io;
  }
}

}  // namespace

TResult<TUniqueFd> ConnectSeqPacket(const std::string& path, std::chrono::milliseconds timeout) {
  const sockaddr_un address = KM_TRY(SocketAddress(path));
  TUniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return TError::FromErrno(errno == EMFILE || errno == ENFILE ? TErrorKind::Resource : TErrorKind::Io,
                                    "cannot create a socket for " + path, errno);
  if (timeout.count() > 0) {
    const auto milliseconds = timeout.count();
    const timeval limit{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
    setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  int connected;
  do {
    connected = connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    const int error = errno;
    const TErrorKind kind = ConnectErrorKind(error);
    if (kind == TErrorKind::NotFound) return TError::FromErrno(kind, "nothing listens at " + path, error);
    return TError::FromErrno(kind, "cannot connect to " + path, error);
  }
  return fd;
}

TResult<TUniqueFd> ListenSeqPacket(const std::string& path, int backlog, int socketFlags) {
  const sockaddr_un address = KM_TRY(SocketAddress(path));
  TUniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | socketFlags, 0));
  if (!fd) return TError::FromErrno(TErrorKind::Io, "cannot create a socket for " + path, errno);
  const mode_t mask = umask(0077);  // the socket file is the user's alone from its first moment
  const int bound = bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  umask(mask);
  if (bound != 0) return TError::FromErrno(TErrorKind::Io, "cannot bind " + path, bindError);
  if (listen(fd.Get(), backlog) != 0) {
    const int error = errno;
    unlink(path.c_str());
    return TError::FromErrno(TErrorKind::Io, "cannot listen on " + path, error);
  }
  return fd;
}

bool SendWithDescriptor(int socket, const void* bytes, std::size_t size, int passFd, int flags) {
  iovec data{const_cast<void*>(bytes), size};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  if (passFd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &passFd, sizeof passFd);
  }
  ssize_t sent;
  do {
    sent = sendmsg(socket, &header, MSG_NOSIGNAL | flags);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(size);
}

}  // namespace Platform::Posix
