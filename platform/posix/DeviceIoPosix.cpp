// DeviceIoPosix.cpp - the POSIX stand-in for the four device operations: drivers by name, messages on stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "DaemonClient.h"
#include "platform/DeviceIo.h"
#include "platform/posix/PosixDevices.h"
#include "platform/SimulatedDriver.h"

// What the system does for a driver client on POSIX. A device name "\\.\NAME" opens:
//
// 1. the daemon that listens on the socket NAME in the device directory, when the directory
//    is private to this user (PosixDevices.h); dravikd listens there as "DRAVIK.VXD" and as
//    "DRAVIK", so both of the library's names reach it;
// 2. when nothing listens there (or the directory does not exist), for "\\.\DRAVIK.VXD" with
//    DRAVIK_SIMULATE=1: the simulated driver that the program carries (SimulatedDriver.h),
//    loaded into this process;
// 3. otherwise nothing: the invalid handle, as for a driver file that is missing. A daemon
//    that is there but refuses us, and a device directory that is there but not ours alone,
//    also give the invalid handle, without step 2: what a user reaches must not change
//    silently with another user's socket or the directory's mode.
//
// Each open is recorded with the way it went (RecentDeviceOpens). Handles are small numbers of
// our own, never 0 and never the invalid value. Nothing here throws into the caller: a failure
// of any kind is an open that gave nothing, or a request that was not answered.
namespace Platform {

namespace {

using Posix::TDeviceOpen;
using Posix::TDeviceRoute;

constexpr std::size_t KeptOpenRecords = 16;

struct TOpenDevice {
  std::shared_ptr<Posix::TDaemonConnection> Daemon;       // set for a daemon's handle
  const Posix::TSimulatedDriverOps* Simulated = nullptr;  // set for the in-process driver's
};

struct TDeviceTable {
  std::mutex Lock;
  std::map<THandle, TOpenDevice> Open;
  THandle Next = 0x100;
  std::deque<TDeviceOpen> Recent;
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

void Remember(TDeviceOpen record) {
  try {
    TDeviceTable& table = Devices();
    std::lock_guard guard(table.Lock);
    if (table.Recent.size() == KeptOpenRecords) table.Recent.pop_front();
    table.Recent.push_back(std::move(record));
  } catch (const std::exception&) {
    // Without memory for the record the open stands all the same.
  }
}

TDeviceOpen Failed(TDeviceOpen record, TDeviceRoute route, std::string path, TError error) {
  record.Route = route;
  record.Path = std::move(path);
  record.Error = std::move(error);
  return record;
}

TDeviceOpen Open(const char* name, std::uint32_t flags) {
  TDeviceOpen record;
  record.DeviceName = name != nullptr ? name : "";
  const std::optional<std::string> file = Posix::DeviceFileName(record.DeviceName);
  if (!file)
    return Failed(std::move(record), TDeviceRoute::NotADeviceName, "",
                  TError(TErrorKind::Invalid, "'" + record.DeviceName + "' is not a device name \\\\.\\NAME"));

  const std::string directory = Posix::DeviceDirectoryPath();
  const std::string socket = directory + "/" + *file;
  TError noDaemon;
  if (const TStatus usable = Posix::CheckDeviceDirectory(directory); usable) {
    auto connection = Posix::TDaemonConnection::Open(directory, socket);
    if (connection) {
      record.Route = TDeviceRoute::Daemon;
      record.Path = socket;
      record.Handle = Register(TOpenDevice{std::shared_ptr<Posix::TDaemonConnection>(std::move(*connection))});
      return record;
    }
    if (connection.Error().Kind != TErrorKind::NotFound)
      return Failed(std::move(record), TDeviceRoute::DaemonRefused, socket, std::move(connection).Error());
    noDaemon = std::move(connection).Error();
  } else if (usable.Error().Kind == TErrorKind::NotFound) {
    noDaemon = TError(TErrorKind::NotFound, "nothing listens at " + socket + ": " + usable.Error().Message);
  } else {
    return Failed(std::move(record), TDeviceRoute::DirectoryRefused, directory, usable.Error());
  }

  if (*file == "DRAVIK.VXD" && SimulationRequested()) {
    const Posix::TSimulatedDriverOps* driver = Posix::SimulatedDriver();
    TStatus started = driver != nullptr
                          ? driver->Open(flags)
                          : TStatus(TError(TErrorKind::NotFound,
                                           "DRAVIK_SIMULATE=1, but this program carries no simulated driver"));
    if (!started) {
      // The user asked for the simulated driver: say why there is none, as a driver file that
      // fails to load would be reported by the system.
      std::fprintf(stderr, "DRAVIK.VXD: %s\n", started.Error().Describe().c_str());
      std::fflush(stderr);
      return Failed(std::move(record), TDeviceRoute::InProcessFailed, "", std::move(started).Error());
    }
    try {
      record.Handle = Register(TOpenDevice{nullptr, driver});
    } catch (...) {
      driver->Close();
      throw;
    }
    record.Route = TDeviceRoute::InProcess;
    return record;
  }
  return Failed(std::move(record), TDeviceRoute::NoDaemon, socket, std::move(noDaemon));
}

THandle PosixCreateFile(const char* name, std::uint32_t /*access*/, std::uint32_t /*shareMode*/,
                        std::uint32_t /*disposition*/, std::uint32_t flags) {
  try {
    TDeviceOpen record = Open(name, flags);
    const THandle handle = record.Handle;
    Remember(std::move(record));
    return handle;
  } catch (const std::exception&) {
    return InvalidHandle;  // out of memory on the way: nothing was opened
  }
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
  Posix::TDriverReply reply;
  if (device.Daemon) {
    try {
      auto answered = device.Daemon->Control(code, in0, in1);  // outside the table's lock
      if (!answered) return false;  // the output buffer stays as the caller cleared it
      reply = *answered;
    } catch (const std::exception&) {
      return false;
    }
  } else {
    reply = device.Simulated->Control(code, in0);
  }
  PutWord(out, 0, reply.Status);
  PutWord(out, 4, reply.Address);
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
  if (device.Simulated != nullptr) device.Simulated->Close();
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

namespace Posix {

TDriverPresence DriverPresence(THandle handle) {
  std::shared_ptr<TDaemonConnection> daemon;
  {
    TDeviceTable& table = Devices();
    std::lock_guard guard(table.Lock);
    const auto found = table.Open.find(handle);
    if (found == table.Open.end() || !found->second.Daemon) return TDriverPresence::NotADaemon;
    daemon = found->second.Daemon;
  }
  return daemon->Closed() ? TDriverPresence::Gone : TDriverPresence::Present;  // outside the table's lock
}

std::vector<TDeviceOpen> RecentDeviceOpens() {
  TDeviceTable& table = Devices();
  std::lock_guard guard(table.Lock);
  return std::vector<TDeviceOpen>(table.Recent.begin(), table.Recent.end());
}

}  // namespace Posix

}  // namespace Platform
