// BenchSetup.h - what the benchmarks of the tools set up alike.
// A private folder, a free port, mosquitto's configuration, the daemon's socket and its block.
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "Dravik.h"
#include "platform/channel/SocketMessagesPosix.h"

namespace Bench {

// A new folder "/tmp/PREFIX-XXXXXX" that only we can enter.
inline std::string PrivateDirectory(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  chmod(pattern.c_str(), 0700);
  return pattern;
}

// A loopback TCP port that nothing listens on now.
inline int FreePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port");
  close(probe);
  return ntohs(address.sin_port);
}

// Whether something accepts connections on the loopback port `port` (the probe closed again).
inline bool Accepts(int port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return accepted;
}

// mosquitto's configuration at `path`: anonymous clients on the loopback port `port`, nothing
// kept on disk, `extra` (whole lines) as it is.
inline void WriteMosquittoConfig(const std::string& path, int port, const std::string& extra = "") {
  std::ofstream config(path);
  // Started as root, mosquitto would become the user "mosquitto", who cannot read our folder.
  const passwd* user = getpwuid(getuid());
  config << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
         << extra << "user " << (user != nullptr ? user->pw_name : "root") << "\n";
}

// Waits for the daemon's socket in `directory` until `deadline`.
inline void WaitForDaemon(const std::string& directory, std::chrono::steady_clock::time_point deadline) {
  while (!Platform::Posix::ConnectSeqPacket(directory + "/DRAVIK.VXD")) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("dravikd did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The library opened on the daemon of `directory` (its registry "bench.reg" there): its block,
// or null with the library finalized again.
inline TRTDBlock* AttachBlock(const std::string& directory) {
  setenv("DRAVIK_DEVICE_DIR", directory.c_str(), 1);
  setenv("DRAVIK_REGISTRY", (directory + "/bench.reg").c_str(), 1);
  Initialize();
  if (RTD == nullptr) Finalize();
  return RTD;
}

}  // namespace Bench
