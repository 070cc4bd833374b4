// DeviceIoPosix.cpp - the POSIX stand-in for the four device operations: drivers by name, messages on stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "DaemonClient.h"
#include "InProcessDriver.h"
#include "platform/DeviceIo.h"
#include "platform/PosixDevices.h"

// What the system does for a driver client on POSIX. A device name "\\.\NAME" opens:
//
// 1. the daemon that listens on the socket NAME in the device directory, when the directory
//    is private to this user (PosixDevices.h); dravikd listens there as "DRAVIK.VXD" and as
//    "DRAVIK", so both of the library's names reach it;
// 2. when nothing listens there, for "\\.\DRAVIK.VXD" with DRAVIK_SIMULATE=1: the simulated
//    driver loaded into this process (InProcessDriver.h);
// 3. otherwise nothing: the invalid handle, as for a driver file that is missing. A daemon
//    that is there but refuses us also gives the invalid handle, without step 2.
//
// Handles are small numbers of our own, never 0 and never the invalid value.
namespace Platform {

namespace {

struct TOpenDevice {
  std::shared_ptr<Posix::TDaemonConnection> Daemon;  // null: the in-process driver
};

struct TDeviceTable {
  std::mutex Lock;
  std::map<THandle, TOpenDevice> Open;
  THandle Next = 0x100;
};

TDeviceTable& Devices() {
  static TDeviceTable table;  // built on first use, never at load
  return table;
}

bool SimulationRequested() {
  const char* value = std::getenv("DRAVIK_SIMULATE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

THandle Register(TOpenDevice device) {
  TDeviceTable& table = Devices();
  std::lock_guard guard(table.Lock);
  THandle handle = table.Next++;
  if (table.Next == InvalidHandle) table.Next = 0x100;
  table.Open.emplace(handle, std::move(device));
  return handle;
}

THandle PosixCreateFile(const char* name, std::uint32_t /*access*/, std::uint32_t /*shareMode*/,
                        std::uint32_t /*disposition*/, std::uint32_t flags) {
  if (name == nullptr) return InvalidHandle;
  const std::optional<std::string> file = Posix::DeviceFileName(name);
  if (!file) return InvalidHandle;

  const std::string directory = Posix::DeviceDirectoryPath();
  if (Posix::IsPrivateDirectory(directory)) {
    auto opened = Posix::TDaemonConnection::Open(directory + "/" + *file);
    if (opened.Outcome == Posix::TDaemonConnection::TOpenOutcome::Connected)
      return Register(TOpenDevice{std::shared_ptr<Posix::TDaemonConnection>(std::move(opened.Connection))});
    if (opened.Outcome == Posix::TDaemonConnection::TOpenOutcome::Failed) return InvalidHandle;
  }
  if (*file == "DRAVIK.VXD" && SimulationRequested()) {
    if (!Posix::OpenInProcessDriver(flags)) return InvalidHandle;
    return Register(TOpenDevice{nullptr});
  }
  return InvalidHandle;
}

void PutWord(void* buffer, std::size_t offset, std::uint32_t value) {
  unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  std::memcpy(static_cast<unsigned char*>(buffer) + offset, bytes, 4);
}

std::uint32_t GetWord(const void* buffer, std::size_t offset) {
  unsigned char bytes[4];
  std::memcpy(bytes, static_cast<const unsigned char*>(buffer) + offset, 4);
  return bytes[0] | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

bool PosixDeviceIoControl(THandle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                          std::uint32_t outSize, std::uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  if (in == nullptr || out == nullptr || inSize < 4 || outSize < 8) return false;
  TOpenDevice device;
  {
    TDeviceTable& table = Devices();
    std::lock_guard guard(table.Lock);
    const auto found = table.Open.find(handle);
    if (found == table.Open.end()) return false;
    device = found->second;
  }
  const std::uint32_t in0 = GetWord(in, 0);
  const std::uint32_t in1 = inSize >= 8 ? GetWord(in, 4) : 0;
  std::uint32_t status = 0;
  std::uint32_t address = 0;
  bool answered = true;
  if (device.Daemon)
    answered = device.Daemon->Control(code, in0, in1, status, address);  // outside the table's lock
  else
    Posix::InProcessControl(code, in0, status, address);
  if (!answered) return false;  // the output buffer stays as the caller cleared it
  PutWord(out, 0, status);
  PutWord(out, 4, address);
  if (returned != nullptr) *returned = 8;
  return true;
}

bool PosixCloseHandle(THandle handle) {
  TOpenDevice device;
  {
    TDeviceTable& table = Devices();
    std::lock_guard guard(table.Lock);
    const auto found = table.Open.find(handle);
    if (found == table.Open.end()) return false;
    device = std::move(found->second);
    table.Open.erase(found);
  }
  if (!device.Daemon) Posix::CloseInProcessDriver();
  return true;  // a daemon connection closes when its last user lets go of it
}

int PosixMessageBox(std::uint32_t /*owner*/, const char* text, const char* caption, std::uint32_t /*type*/) {
  // A message on POSIX is one line on standard error; it does not wait for anybody.
  if (caption != nullptr && caption[0] != '\0')
    std::fprintf(stderr, "%s: %s\n", caption, text != nullptr ? text : "");
  else
    std::fprintf(stderr, "%s\n", text != nullptr ? text : "");
  std::fflush(stderr);
  return 1;  // IDOK
}

constexpr TDeviceOps PosixOps{PosixCreateFile, PosixDeviceIoControl, PosixCloseHandle, PosixMessageBox};

}  // namespace

const TDeviceOps& SystemDeviceOps() { return PosixOps; }

}  // namespace Platform
