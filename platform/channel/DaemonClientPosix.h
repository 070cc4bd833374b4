// DaemonClientPosix.h - one open handle on a driver daemon.
// A socket connection and the block it maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/Result.h"
#include "platform/channel/SimulatedDriver.h"
#include "platform/base/UniqueFd.h"

// The stand-in's side of the messages in platform/channel/DriverWire.h. Opening connects to the
// daemon's socket, checks that the daemon runs as this user (or root) and waits for its hello.
// Each control request sends one request and checks everything about the reply; a reply
// that is not exactly what the messages allow reads as a failed request, so that the library
// sees status 0 and address 0, as it does for a driver that does not answer.
//
// A real driver never goes away under an open handle; a daemon may. When it has, the next
// request connects to the daemon that serves the same name by then (checked as at opening) and
// goes there; its reply brings that daemon's block. A request that was under way when the
// daemon went fails, since nobody can tell whether it was carried out.
namespace Platform::Posix {

class TDaemonConnection {
public:
  // How long an open or a request waits for the daemon.
  static constexpr int TimeoutMilliseconds = 5000;

  // Connects to the daemon listening at `socketPath` in the device directory `directory`.
  // Errors: NotFound when nothing listens there (the caller may try something else); Refused
  // when the daemon runs as another user or refuses us; Protocol or Timeout when it does not
  // greet us as it must; Io when the socket fails. Each names the socket.
  static TResult<std::unique_ptr<TDaemonConnection>> Open(const std::string& directory, const std::string& socketPath);

  ~TDaemonConnection();  // the block stays mapped (KeepClosedBlock)
  TDaemonConnection(const TDaemonConnection&) = delete;
  TDaemonConnection& operator=(const TDaemonConnection&) = delete;

  // One control request: reply words 0 and 1, or why the request failed.
  TResult<TDriverReply> Control(std::uint32_t code, std::uint32_t in0, std::uint32_t in1);

  // Whether the daemon has closed the connection, by one look at the socket: the daemon sends
  // nothing between replies, so a socket that reads as hung up, or reads an end of stream, is
  // closed. False while a request is under way (that request finds out for itself).
  bool Closed();

private:
  TDaemonConnection(std::string directory, std::string socketPath, TUniqueFd socket);
  static TResult<TUniqueFd> Connect(const std::string& socketPath);
  TStatus Reconnect();
  TStatus Send(std::uint32_t sequence, std::uint32_t code, std::uint32_t in0, std::uint32_t in1);
  TResult<TDriverReply> AwaitReply(std::uint32_t sequence);
  TStatus TakeBlock(TUniqueFd fd, std::uint32_t size, std::uint32_t generation);

  const std::string FDirectory;
  const std::string FSocketPath;
  std::mutex FLock;  // one request at a time on the connection
  TUniqueFd FSocket;
  bool FBroken = false;  // the daemon closed, or the stream of replies went wrong
  std::uint32_t FSequence = 0;
  std::uint32_t FGeneration = 0;  // of the mapped block, as the daemon counts; 0: none
  void* FMapping = nullptr;
  std::size_t FMappingSize = 0;
};

}  // namespace Platform::Posix
