// PipeClient.cpp - connecting to a driver daemon's pipe, checking who serves it, and one request at a time.
#include "PipeClient.h"

#include "platform/DriverWire.h"
#include "platform/win32/Win32Devices.h"
#include "platform/win32/Win32Error.h"

namespace Platform::Win32 {

// Connects to a daemon's pipe, checks that its server runs as the given user, and then carries one
// request and one reply at a time. A connection is handed out only after the server's greeting has
// been read and checked. Control sends a request and reads its answer through Transfer, and has
// TakeBlock map the block when the reply announces a new one. A failed transfer or a malformed
// reply marks the connection broken; from then on Control fails without touching the pipe, and a
// new connection is needed.
TResult<std::unique_ptr<TPipeConnection>> TPipeConnection::Open(const std::string& pipeName, const std::string& sid,
                                                                const std::string& space) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  // A busy pipe is tried four times, with a wait of up to five seconds between tries. The wait
  // only says that an instance came free; another client may take it first, hence the loop.
  for (int attempt = 0;; ++attempt) {
    // Identification only: the daemon may learn who we are, never act as us.
    pipe = ::CreateFileA(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    const DWORD code = ::GetLastError();
    // Only these two codes become NotFound, the kind that lets the caller try another route.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return TError(TErrorKind::NotFound, "no daemon serves " + pipeName);
    if (code == ERROR_ACCESS_DENIED)
      return TError(TErrorKind::Refused, "the daemon at " + pipeName + " is not ours to use (access denied)");
    if (code != ERROR_PIPE_BUSY || attempt == 3) return FromCode(TErrorKind::Io, "cannot open " + pipeName, code);
    if (!::WaitNamedPipeA(pipeName.c_str(), TimeoutMilliseconds))
      return TError(TErrorKind::Timeout, "the daemon at " + pipeName + " has no free connection");
  }
  // A client's end starts out reading bytes; in message mode one read ends where one message does.
  DWORD mode = PIPE_READMODE_MESSAGE;
  ULONG server = 0;
  // Both checks leave their text here, so that the pipe is closed in one place. A server whose
  // user cannot be read gives an empty SID, which does not match the user's and is refused as
  // well.
  std::string failure;
  if (!::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr))
    failure = "cannot read " + pipeName + " by messages";
  else if (!::GetNamedPipeServerProcessId(pipe, &server) || ProcessUserSid(server) != sid)
    failure = "the daemon at " + pipeName + " does not run as this user";
  if (!failure.empty()) {
    ::CloseHandle(pipe);
    return TError(TErrorKind::Refused, failure);
  }
  HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    ::CloseHandle(pipe);
    return FromLastError(TErrorKind::Resource, "cannot make an event for " + pipeName);
  }
  // From here on the connection owns the pipe and the event, and each early return below closes
  // them through its destructor.
  std::unique_ptr<TPipeConnection> connection(new TPipeConnection(pipe, event, pipeName, sid, space));
  Wire::TMessage hello{};
  DWORD received = 0;
  KM_TRY(connection->Transfer(false, hello.data(), static_cast<DWORD>(hello.size()), received));
  const auto greeting = Wire::DecodeReply(hello.data(), received);
  if (greeting && greeting->Kind == Wire::TKind::Refused)
    return TError(TErrorKind::Refused, "the daemon at " + pipeName + " refused us (" +
                                           Wire::ResultName(greeting->Result) + ")");
  // The greeting's Status must be the process number that the system gave for the server: if that
  // is 4120, a greeting with 4121 is a protocol error.
  if (!greeting || greeting->Kind != Wire::TKind::Hello || greeting->Result != Wire::TResult::Ok ||
      greeting->Status != server)
    return TError(TErrorKind::Protocol, "the daemon at " + pipeName + " did not greet us as the messages say");
  return connection;
}

TPipeConnection::TPipeConnection(HANDLE pipe, HANDLE event, std::string pipeName, std::string sid, std::string space)
    : FPipe(pipe), FEvent(event), FPipeName(std::move(pipeName)), FSid(std::move(sid)), FSpace(std::move(space)) {}

TPipeConnection::~TPipeConnection() {
  ::CloseHandle(FPipe);
  ::CloseHandle(FEvent);
  // The view is handed on, not unmapped, as its address may still be in use; it is null when no
  // block was ever taken.
  KeepClosedView(FView);
}

// Starts one overlapped read or write and waits for its end; done is the number of bytes moved.
// The single event allows one transfer at a time: Control holds FLock, and Open runs before anyone
// else has the connection.
TStatus TPipeConnection::Transfer(bool write, unsigned char* bytes, DWORD size, DWORD& done) {
  done = 0;
  // The system writes to this structure and to the buffer until the transfer ends, so the function
  // may not return while one is pending.
  OVERLAPPED overlapped{};
  overlapped.hEvent = FEvent;
  ::ResetEvent(FEvent);
  const BOOL started = write ? ::WriteFile(FPipe, bytes, size, nullptr, &overlapped)
                             : ::ReadFile(FPipe, bytes, size, nullptr, &overlapped);
  // A transfer that finishes at once signals the event too, so it takes the same way below as a
  // pending one.
  if (!started && ::GetLastError() != ERROR_IO_PENDING) {
    FBroken = true;
    return FromLastError(TErrorKind::Io, std::string(write ? "cannot send to " : "cannot receive from ") + FPipeName);
  }
  if (::WaitForSingleObject(FEvent, TimeoutMilliseconds) != WAIT_OBJECT_0) {
    ::CancelIo(FPipe);
    ::GetOverlappedResult(FPipe, &overlapped, &done, TRUE);  // the buffer is ours again after this
    FBroken = true;  // a reply may still come: the pipe's order is lost
    return TError(TErrorKind::Timeout, "no reply from the daemon at " + FPipeName);
  }
  if (!::GetOverlappedResult(FPipe, &overlapped, &done, FALSE)) {
    FBroken = true;
    const DWORD code = ::GetLastError();
    if (code == ERROR_MORE_DATA) return TError(TErrorKind::Protocol, "the daemon at " + FPipeName + " sent too long a message");
    return FromCode(TErrorKind::Io, "the daemon at " + FPipeName + " closed the connection", code);
  }
  return {};
}

TResult<TDriverReply> TPipeConnection::Control(std::uint32_t code, std::uint32_t in0, std::uint32_t in1) {
  // Held over both transfers: otherwise two threads could read each other's answers.
  std::lock_guard guard(FLock);
  if (FBroken) return TError(TErrorKind::Io, "the connection to " + FPipeName + " was lost");
  // The first request is number 1, and after 0xFFFFFFFF the count goes on with 1, so 0 is never
  // sent.
  if (++FSequence == 0) FSequence = 1;
  const std::uint32_t sequence = FSequence;
  // FGeneration names the block that is mapped here, 0 before the first.
  Wire::TMessage message = Wire::EncodeRequest(Wire::TRequest{sequence, code, in0, in1, FGeneration});
  DWORD done = 0;
  KM_TRY(Transfer(true, message.data(), static_cast<DWORD>(message.size()), done));
  Wire::TMessage answer{};
  KM_TRY(Transfer(false, answer.data(), static_cast<DWORD>(answer.size()), done));
  const auto reply = Wire::DecodeReply(answer.data(), done);
  const auto malformed = [this] {
    FBroken = true;
    return TError(TErrorKind::Protocol, "the daemon at " + FPipeName + " answered out of the messages' rules");
  };
  // The answer must carry this request's number and no flag but FlagBlockAttached; anything else
  // means that the two sides are out of step.
  if (!reply || reply->Kind != Wire::TKind::Reply || reply->Sequence != sequence ||
      reply->Result != Wire::TResult::Ok || (reply->Flags & ~Wire::FlagBlockAttached) != 0)
    return malformed();
  const bool attached = (reply->Flags & Wire::FlagBlockAttached) != 0;
  // Generation 0 is a reply without a block: the address is 0, and an attached block would
  // contradict it.
  if (reply->Generation == 0) {
    if (attached) return malformed();
    return TDriverReply{reply->Status, 0};
  }
  // Without the flag the reply must speak of the block already mapped. With generation 3 mapped, a
  // reply for 4 without the flag is malformed, since the address returned would be that of the old
  // block.
  if (attached) {
    KM_TRY(TakeBlock(reply->BlockSize, reply->Generation));
  } else if (reply->Generation != FGeneration || FView == nullptr) {
    return malformed();
  }
  // The address is that of the view in this process, not a number from the daemon.
  return TDriverReply{reply->Status, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(FView))};
}

// FView and FGeneration change only after all checks have passed, so a refused block leaves the
// earlier one mapped and in use.
TStatus TPipeConnection::TakeBlock(std::uint32_t size, std::uint32_t generation) {
  const std::string name = BlockMappingName(FSid, FSpace, generation);
  const auto refused = [&](const std::string& why) {
    return TError(TErrorKind::Protocol, "the daemon at " + FPipeName + " gave a block that cannot be mapped (" + name +
                                            ": " + why + ")");
  };
  if (size < Wire::MinBlockSize || size > Wire::MaxBlockSize) return refused("size " + std::to_string(size));
  HANDLE mapping = ::OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str());
  if (mapping == nullptr) return refused(ErrorText(::GetLastError()));
  // A length of 0 maps the whole section, whatever size the reply gave; the size is compared
  // below.
  void* view = ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  ::CloseHandle(mapping);  // the view keeps the section
  if (view == nullptr) return refused(ErrorText(::GetLastError()));
  MEMORY_BASIC_INFORMATION info{};
  // The region is counted in whole pages, so it may be larger than size: 5000 bytes fit a region
  // of 8192.
  if (::VirtualQuery(view, &info, sizeof info) != sizeof info || info.RegionSize < size) {
    ::UnmapViewOfFile(view);
    return refused("smaller than the size given");
  }
  // The new view is mapped before the old one goes, so that its address differs.
  if (FView != nullptr) ::UnmapViewOfFile(FView);
  // Addresses from earlier replies are no longer valid here; the reply in hand returns the new
  // one.
  FView = view;
  FGeneration = generation;
  return {};
}

}  // namespace Platform::Win32
