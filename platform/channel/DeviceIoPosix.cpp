// DeviceIoPosix.cpp - the POSIX stand-in for the four device operations.
// Drivers by name, messages on stderr.
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "DaemonClientPosix.h"
#include "platform/channel/DeviceIo.h"
#include "platform/channel/DeviceTable.h"
#include "platform/channel/DevicesPosix.h"
#include "platform/channel/SimulatedDriver.h"

// What the system does for a driver client on POSIX. A device name "\\.\NAME" opens:
//
// 1. the daemon that listens on the socket NAME in the device directory, when the directory
//    is private to this user (DevicesPosix.h); dravikd listens there as "DRAVIK.VXD" and as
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

struct TOpenDevice {
  std::shared_ptr<Posix::TDaemonConnection> Daemon;       // set for a daemon's handle
  const Posix::TSimulatedDriverOps* Simulated = nullptr;  // set for the in-process driver's
};

using TDevices = DeviceTable::TTable<TOpenDevice, TDeviceOpen>;
using DeviceTable::Failed;
using DeviceTable::SimulationRequested;

TDevices& Devices() {
  static TDevices table;  // built on first use, never at load
  return table;
}

THandle Register(TOpenDevice device) {
  static THandle next = 0x100;  // guarded by the table's lock
  TDevices& table = Devices();
  std::lock_guard guard(table.Lock);
  THandle handle = next++;
  if (next == InvalidHandle) next = 0x100;
  table.Open.emplace(handle, std::move(device));
  return handle;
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
    Devices().Remember(std::move(record));
    return handle;
  } catch (const std::exception&) {
    return InvalidHandle;  // out of memory on the way: nothing was opened
  }
}

bool PosixDeviceIoControl(THandle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                          std::uint32_t outSize, std::uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  std::optional<TOpenDevice> device;
  try {
    device = Devices().Find(handle);
  } catch (const std::exception&) {
    return false;
  }
  if (!device) return false;
  return DeviceTable::AnswerControl(*device, code, in, inSize, out, outSize, returned);
}

bool PosixCloseHandle(THandle handle) {
  const std::optional<TOpenDevice> device = Devices().Take(handle);
  if (!device) return false;
  if (device->Simulated != nullptr) device->Simulated->Close();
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

TDriverPresence DriverPresence(THandle handle) { return DeviceTable::PresenceIn(Devices(), handle); }

namespace Posix {

std::vector<TDeviceOpen> RecentDeviceOpens() { return Devices().RecentOpens(); }

}  // namespace Posix

}  // namespace Platform
