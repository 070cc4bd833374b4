// PipeClientWin32.h - one open handle on a driver daemon of Windows.
// A named-pipe connection and the block it maps.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/Result.h"
#include "platform/channel/SimulatedDriver.h"

// The messages are those of platform/channel/DriverWire.h, one pipe message each. The daemon's block is
// a named file mapping (DevicesWin32.h's BlockMappingName); a reply with FlagBlockAttached
// says that the mapping of its generation is one the client has not mapped yet. Opening
// checks that the process serving the pipe runs as this user, and waits for its hello.
//
// A daemon may go away under an open handle, as on POSIX. When it has, the next request opens
// the pipe of the same name again, with every check of the first open, and goes to the daemon
// that serves it by then; that daemon's reply brings its block, which is mapped in place of the
// old one. A request that was under way when the daemon went fails, since nobody can tell
// whether it was carried out.
namespace Platform::Win32 {

class TPipeConnection {
public:
  static constexpr DWORD TimeoutMilliseconds = 5000;

  // Errors: NotFound when no daemon serves the pipe (the caller may try something else);
  // Refused when it runs as another user or refuses us; Protocol or Timeout when it does not
  // greet us as it must; Io otherwise. Each names the pipe.
  static TResult<std::unique_ptr<TPipeConnection>> Open(const std::string& pipeName, const std::string& sid,
                                                        const std::string& space);
  ~TPipeConnection();  // the block's view stays mapped, for an RTD that the library keeps
  TPipeConnection(const TPipeConnection&) = delete;
  TPipeConnection& operator=(const TPipeConnection&) = delete;

  // The handle that the device layer gives out for this open: the pipe of the first
  // connection, kept open for as long as the connection lives, whichever pipe carries the
  // requests by then.
  HANDLE Handle() const { return FFirstPipe; }

  // One control request: reply words 0 and 1, or why the request failed.
  TResult<TDriverReply> Control(std::uint32_t code, std::uint32_t in0, std::uint32_t in1);

  // Whether the daemon has closed its end, by one look at the pipe (no message is sent): the
  // daemon sends nothing between replies, so a pipe that reads as broken or disconnected is
  // closed. False while a request is under way (that request finds out for itself).
  bool Closed();

private:
  TPipeConnection(HANDLE pipe, HANDLE event, std::string pipeName, std::string sid, std::string space);
  // Opens the pipe, checks who serves it and reads its hello; the pipe, or why not.
  static TResult<HANDLE> Connect(const std::string& pipeName, const std::string& sid, HANDLE event);
  TStatus Reconnect();
  TStatus Transfer(bool write, unsigned char* bytes, DWORD size, DWORD& done);
  TStatus TakeBlock(std::uint32_t size, std::uint32_t generation);

  const HANDLE FFirstPipe;
  HANDLE FPipe;   // the connection in use: the first pipe, or the one a reconnection opened
  HANDLE FEvent;  // of the overlapped transfers
  const std::string FPipeName, FSid, FSpace;
  std::mutex FLock;  // one request at a time
  bool FBroken = false;  // the daemon closed, or the order of the messages was lost
  bool FNotSent = false;  // the last failure was a send that did not reach the daemon
  std::uint32_t FSequence = 0;
  std::uint32_t FGeneration = 0;  // of the mapped block, as the daemon counts; 0: none
  void* FView = nullptr;
};

// The user of an access token as SID text; empty when it cannot be read.
std::string TokenUserSid(HANDLE token);

// Takes over the view of a block whose handle has closed: the library may keep the block's
// address in RTD, so the memory stays there, readable and writable, until the next view kept
// this way takes its place; from then on it is a private copy, so that nothing written there
// reaches the daemon. Null is ignored.
void KeepClosedView(void* view);

}  // namespace Platform::Win32
