// SocketMessages.h - one message on a Unix socket, with a descriptor passed alongside it.
#pragma once

#include <cstddef>

namespace Platform::Posix {

// Sends `size` bytes as one message on `socket`, passing the descriptor `passFd` with it when
// it is not -1. `flags` are added to MSG_NOSIGNAL, so that a peer that went away cannot kill
// the process; an interrupted send is tried again. True when the whole message went.
bool SendWithDescriptor(int socket, const void* bytes, std::size_t size, int passFd, int flags = 0);

}  // namespace Platform::Posix
