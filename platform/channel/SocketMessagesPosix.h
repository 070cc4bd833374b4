// SocketMessagesPosix.h - the sequenced-packet Unix sockets of drivers and their clients.
// Connect, listen, one message with descriptors.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/base/Result.h"
#include "platform/base/UniqueFd.h"

// A driver that lives in a process of its own listens on a Unix socket of type SOCK_SEQPACKET,
// and every client connects to it the same way; these are the one place that does either.
namespace Platform::Posix {

// A socket connected to the one listening at `path`, close-on-exec. A `timeout` above zero bounds
// every send and receive on it (SO_SNDTIMEO, SO_RCVTIMEO), and with them a connect that waits
// for a listener whose queue is full. Errors, each naming the path: NotFound when nothing
// listens there (no such file, nobody listening, not a socket), Refused when we may not reach
// it, Limit when the path is too long for a Unix socket, Io otherwise.
TResult<TUniqueFd> ConnectSeqPacket(const std::string& path, std::chrono::milliseconds timeout = {});

// A socket listening at `path` with room for `backlog` waiting clients, close-on-exec, with
// `socketFlags` (SOCK_NONBLOCK) added to its type. Its file has mode 0700 from its first moment,
// whatever the umask: the umask is changed around the bind, so this is not for a process whose
// other threads make files at the same moment. The file must not exist yet; the caller removes
// it when done. Errors name the path.
TResult<TUniqueFd> ListenSeqPacket(const std::string& path, int backlog, int socketFlags = 0);

// Sends `size` bytes as one message on `socket`, passing the descriptor `passFd` with it when
// it is not -1. `flags` are added to MSG_NOSIGNAL, so that a peer that went away cannot kill
// the process; an interrupted send is tried again. True when the whole message went.
bool SendWithDescriptor(int socket, const void* bytes, std::size_t size, int passFd, int flags = 0);

// Receives one message on `socket` into `bytes` (recvmsg with `flags`, once: the caller decides
// whether to try again after EINTR) and hands every descriptor passed with it to
// `onDescriptor`, which owns it from then on. Returns what recvmsg returns; `descriptorsCut`
// tells whether more descriptors came than fit (they are then lost to the kernel's cut).
template <typename TOnDescriptor>
ssize_t ReceiveWithDescriptors(int socket, void* bytes, std::size_t size, int flags, bool& descriptorsCut,
                               TOnDescriptor&& onDescriptor) {
  iovec data{bytes, size};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 8)];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t received = recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
  descriptorsCut = received >= 0 && (message.msg_flags & MSG_CTRUNC) != 0;
  if (received < 0) return received;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int passed;
      std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
      onDescriptor(TUniqueFd(passed));
    }
  }
  return received;
}

}  // namespace Platform::Posix
