// SocketMessages.cpp - sending one message with an optional passed descriptor (SCM_RIGHTS).
#include "platform/SocketMessages.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace Platform::Posix {

// A negative passFd sends the bytes alone. The receiver gets its own duplicate, so the caller
// still owns passFd and closes it.
bool SendWithDescriptor(int socket, const void* bytes, std::size_t size, int passFd, int flags) {
  iovec data{const_cast<void*>(bytes), size};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  // Aligned because it is accessed through a cmsghdr pointer. CMSG_SPACE counts the trailing
  // padding, CMSG_LEN below does not.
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
    // With MSG_NOSIGNAL a closed peer gives EPIPE instead of a SIGPIPE that could end the process.
    sent = sendmsg(socket, &header, MSG_NOSIGNAL | flags);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(size);
}

}  // namespace Platform::Posix
