// PipeClientWin32.cpp - connecting to a driver daemon's pipe, checking who serves it.
// One request at a time, and reconnecting.
#include "PipeClientWin32.h"

#include <aclapi.h>
#include <sddl.h>

#include "platform/channel/DriverWire.h"
#include "platform/channel/DevicesWin32.h"
#include "platform/base/Win32Error.h"

namespace Platform::Win32 {

namespace {

// One overlapped transfer on `pipe`, waited for at most the connection's timeout. `notSent`
// tells a write that failed before anything reached the pipe: the daemon never saw it.
TStatus TransferOn(HANDLE pipe, HANDLE event, const std::string& pipeName, bool write, unsigned char* bytes, DWORD size,
                   DWORD& done, bool& notSent) {
  done = 0;
  notSent = false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  ::ResetEvent(event);
  const BOOL started = write ? ::WriteFile(pipe, bytes, size, nullptr, &overlapped)
                             : ::ReadFile(pipe, bytes, size, nullptr, &overlapped);
  if (!started && ::GetLastError() == ERROR_MORE_DATA)  // a message that was there at once
    return TError(TErrorKind::Protocol, "the daemon at " + pipeName + " sent too long a message");
  if (!started && ::GetLastError() != ERROR_IO_PENDING) {
    notSent = write;
    return FromLastError(TErrorKind::Io, std::string(write ? "cannot send to " : "cannot receive from ") + pipeName);
  }
  if (::WaitForSingleObject(event, TPipeConnection::TimeoutMilliseconds) != WAIT_OBJECT_0) {
    ::CancelIo(pipe);
    ::GetOverlappedResult(pipe, &overlapped, &done, TRUE);  // the buffer is ours again after this
    return TError(TErrorKind::Timeout, "no reply from the daemon at " + pipeName);
  }
  if (!::GetOverlappedResult(pipe, &overlapped, &done, FALSE)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_MORE_DATA) return TError(TErrorKind::Protocol, "the daemon at " + pipeName + " sent too long a message");
    return FromCode(TErrorKind::Io, "the daemon at " + pipeName + " closed the connection", code);
  }
  return {};
}

// The owner of a kernel object as SID text; empty when it cannot be read.
std::string ObjectOwnerSid(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
    return {};
  std::string sid;
  char* text = nullptr;
  if (owner != nullptr && ::ConvertSidToStringSidA(owner, &text)) {
    sid = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return sid;
}

}  // namespace

TResult<HANDLE> TPipeConnection::Connect(const std::string& pipeName, const std::string& sid, HANDLE event) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0;; ++attempt) {
    // Identification only: the daemon may learn who we are, never act as us.
    pipe = ::CreateFileA(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return TError(TErrorKind::NotFound, "no daemon serves " + pipeName);
    if (code == ERROR_ACCESS_DENIED)
      return TError(TErrorKind::Refused, "the daemon at " + pipeName + " is not ours to use (access denied)");
    if (code != ERROR_PIPE_BUSY || attempt == 3) return FromCode(TErrorKind::Io, "cannot open " + pipeName, code);
    if (!::WaitNamedPipeA(pipeName.c_str(), TimeoutMilliseconds))
      return TError(TErrorKind::Timeout, "the daemon at " + pipeName + " has no free connection");
  }
  const auto refuse = [pipe](TError error) {
    ::CloseHandle(pipe);
    return error;
  };
  DWORD mode = PIPE_READMODE_MESSAGE;
  ULONG server = 0;
  if (!::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr))
    return refuse(TError(TErrorKind::Refused, "cannot read " + pipeName + " by messages"));
  if (!::GetNamedPipeServerProcessId(pipe, &server) || ProcessUserSid(server) != sid)
    return refuse(TError(TErrorKind::Refused, "the daemon at " + pipeName + " does not run as this user"));
  Wire::TMessage hello{};
  DWORD received = 0;
  bool notSent = false;
  if (TStatus read = TransferOn(pipe, event, pipeName, false, hello.data(), static_cast<DWORD>(hello.size()), received,
                                notSent);
      !read)
    return refuse(std::move(read).Error());
  const auto greeting = Wire::DecodeReply(hello.data(), received);
  if (greeting && greeting->Kind == Wire::TKind::Refused)
    return refuse(TError(greeting->Result == Wire::TResult::Full ? TErrorKind::Busy : TErrorKind::Refused,
                         "the daemon at " + pipeName + " " + Wire::RefusalReason(*greeting)));
  if (!greeting || greeting->Kind != Wire::TKind::Hello || greeting->Result != Wire::TResult::Ok ||
      greeting->Status != server)
    return refuse(TError(TErrorKind::Protocol, "the daemon at " + pipeName + " did not greet us as the messages say"));
  return pipe;
}

TResult<std::unique_ptr<TPipeConnection>> TPipeConnection::Open(const std::string& pipeName, const std::string& sid,
                                                                const std::string& space) {
  HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return FromLastError(TErrorKind::Resource, "cannot make an event for " + pipeName);
  TResult<HANDLE> pipe = Connect(pipeName, sid, event);
  if (!pipe) {
    ::CloseHandle(event);
    return std::move(pipe).Error();
  }
  return std::unique_ptr<TPipeConnection>(new TPipeConnection(*pipe, event, pipeName, sid, space));
}

TPipeConnection::TPipeConnection(HANDLE pipe, HANDLE event, std::string pipeName, std::string sid, std::string space)
    : FFirstPipe(pipe), FPipe(pipe), FEvent(event), FPipeName(std::move(pipeName)), FSid(std::move(sid)),
      FSpace(std::move(space)) {}

TPipeConnection::~TPipeConnection() {
  if (FPipe != FFirstPipe) ::CloseHandle(FPipe);
  ::CloseHandle(FFirstPipe);
  ::CloseHandle(FEvent);
  KeepClosedView(FView);
}

TStatus TPipeConnection::Reconnect() {
  // The pipe is opened again with every check of the first open: a new daemon is trusted no
  // more than the first one was.
  HANDLE pipe = KM_TRY(Connect(FPipeName, FSid, FEvent));
  // The first pipe stays open: it is the handle that the caller holds.
  if (FPipe != FFirstPipe) ::CloseHandle(FPipe);
  FPipe = pipe;
  FBroken = false;
  FGeneration = 0;  // the new daemon counts its own generations: its reply brings its block
  return {};
}

bool TPipeConnection::Closed() {
  std::unique_lock guard(FLock, std::try_to_lock);
  if (!guard.owns_lock()) return false;
  if (FBroken) return true;
  // A pipe whose server end was closed or disconnected fails a peek; an open one answers it,
  // whatever it holds (a reply is never left unread between requests).
  DWORD available = 0;
  return ::PeekNamedPipe(FPipe, nullptr, 0, nullptr, &available, nullptr) == FALSE;
}

TStatus TPipeConnection::Transfer(bool write, unsigned char* bytes, DWORD size, DWORD& done) {
  TStatus moved = TransferOn(FPipe, FEvent, FPipeName, write, bytes, size, done, FNotSent);
  // After any failure the pipe's order is lost (a reply may still come): the next request
  // starts on a new connection.
  if (!moved) FBroken = true;
  return moved;
}

TResult<TDriverReply> TPipeConnection::Control(std::uint32_t code, std::uint32_t in0, std::uint32_t in1) {
  std::lock_guard guard(FLock);
  if (FBroken) KM_TRY(Reconnect());
  if (++FSequence == 0) FSequence = 1;
  const std::uint32_t sequence = FSequence;
  Wire::TMessage message = Wire::EncodeRequest(Wire::TRequest{sequence, code, in0, in1, FGeneration});
  DWORD done = 0;
  if (TStatus sent = Transfer(true, message.data(), static_cast<DWORD>(message.size()), done); !sent) {
    if (!FNotSent) return std::move(sent).Error();
    // The daemon went away before the request reached it: the one serving the name now gets it.
    KM_TRY(Reconnect());
    message = Wire::EncodeRequest(Wire::TRequest{sequence, code, in0, in1, FGeneration});
    KM_TRY(Transfer(true, message.data(), static_cast<DWORD>(message.size()), done));
  }
  Wire::TMessage answer{};
  KM_TRY(Transfer(false, answer.data(), static_cast<DWORD>(answer.size()), done));
  const auto reply = Wire::DecodeReply(answer.data(), done);
  const auto malformed = [this] {
    FBroken = true;
    return TError(TErrorKind::Protocol, "the daemon at " + FPipeName + " answered out of the messages' rules");
  };
  if (!reply || reply->Kind != Wire::TKind::Reply || reply->Sequence != sequence ||
      reply->Result != Wire::TResult::Ok || (reply->Flags & ~Wire::FlagBlockAttached) != 0)
    return malformed();
  const bool attached = (reply->Flags & Wire::FlagBlockAttached) != 0;
  if (reply->Generation == 0) {
    if (attached) return malformed();
    return TDriverReply{reply->Status, 0};
  }
  if (attached) {
    KM_TRY(TakeBlock(reply->BlockSize, reply->Generation));
  } else if (reply->Generation != FGeneration || FView == nullptr) {
    return malformed();
  }
  return TDriverReply{reply->Status, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(FView))};
}

TStatus TPipeConnection::TakeBlock(std::uint32_t size, std::uint32_t generation) {
  const std::string name = BlockMappingName(FSid, FSpace, generation);
  const auto refused = [&](const std::string& why) {
    return TError(TErrorKind::Protocol, "the daemon at " + FPipeName + " gave a block that cannot be mapped (" + name +
                                            ": " + why + ")");
  };
  if (size < Wire::MinBlockSize || size > Wire::MaxBlockSize) return refused("size " + std::to_string(size));
  HANDLE mapping = ::OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE, name.c_str());
  if (mapping == nullptr) return refused(ErrorText(::GetLastError()));
  // Only a mapping that this user owns is taken: the daemon makes its own so, and one that
  // another user made under the name would be read and written as the driver's block.
  if (ObjectOwnerSid(mapping) != FSid) {
    ::CloseHandle(mapping);
    return refused("not owned by this user");
  }
  void* view = ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  ::CloseHandle(mapping);  // the view keeps the section
  if (view == nullptr) return refused(ErrorText(::GetLastError()));
  MEMORY_BASIC_INFORMATION info{};
  if (::VirtualQuery(view, &info, sizeof info) != sizeof info || info.RegionSize < size) {
    ::UnmapViewOfFile(view);
    return refused("smaller than the size given");
  }
  // The new view is mapped before the old one goes, so that its address differs: no pointer
  // into the old block can be taken for one into the new.
  if (FView != nullptr) ::UnmapViewOfFile(FView);
  FView = view;
  FGeneration = generation;
  return {};
}

}  // namespace Platform::Win32
