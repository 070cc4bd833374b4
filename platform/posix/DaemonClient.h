// DaemonClient.h - one open handle on a driver daemon: a socket connection and the block it maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The stand-in's side of the messages in platform/DriverWire.h. Opening connects to the
// daemon's socket, checks that the daemon runs as this user (or root) and waits for its hello.
// Each control request sends one request and checks everything about the reply; a reply
// that is not exactly what the messages allow reads as a failed request, so that the library
// sees status 0 and address 0, as it does for a driver that does not answer.
namespace Platform::Posix {

class TDaemonConnection {
public:
  // How long an open or a request waits for the daemon.
  static constexpr int TimeoutMilliseconds = 5000;

  enum class TOpenOutcome {
    Connected,
    NoDaemon,  // nothing listens at the path: the caller may try something else
    Failed,    // a daemon is there but refused us, or did not greet us properly
  };

  struct TOpened {
    TOpenOutcome Outcome;
    std::unique_ptr<TDaemonConnection> Connection;  // set when Connected
  };

  static TOpened Open(const std::string& socketPath);

  ~TDaemonConnection();
  TDaemonConnection(const TDaemonConnection&) = delete;
  TDaemonConnection& operator=(const TDaemonConnection&) = delete;

  // One control request. On success `status` and `address` are reply words 0 and 1 and the
  // result is true; on any failure both are 0 and the result is false.
  bool Control(std::uint32_t code, std::uint32_t in0, std::uint32_t in1, std::uint32_t& status,
               std::uint32_t& address);

private:
  explicit TDaemonConnection(int socket);
  bool Exchange(std::uint32_t code, std::uint32_t in0, std::uint32_t in1, std::uint32_t& status,
                std::uint32_t& address);
  bool TakeBlock(int fd, std::uint32_t size, std::uint32_t generation);

  std::mutex FLock;  // one request at a time on the connection
  int FSocket;
  bool FBroken = false;  // the daemon closed, or the stream of replies went wrong
  std::uint32_t FSequence = 0;
  std::uint32_t FGeneration = 0;  // of the mapped block; 0: none
  void* FMapping = nullptr;
  std::size_t FMappingSize = 0;
};

}  // namespace Platform::Posix
