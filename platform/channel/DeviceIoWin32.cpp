// DeviceIoWin32.cpp - the device operations on Windows.
// The system's driver, else a daemon's pipe, else the simulated driver.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "PipeClientWin32.h"
#include "platform/channel/DeviceIo.h"
#include "platform/channel/DeviceTable.h"
#include "platform/channel/SimulatedDriver.h"
#include "platform/channel/DevicesWin32.h"
#include "platform/base/Win32Error.h"

// The routes are those of DevicesWin32.h. A handle of the system's driver is the system's own
// and goes to the system's calls; a daemon's handle is its pipe, and an in-process driver's an
// event made for it, so that every handle given out is a real one of this process and none can
// be taken for another. Nothing here throws into the caller.
namespace Platform {

namespace {

using Win32::TDeviceOpen;
using Win32::TDeviceRoute;

constexpr const char* LastDeviceName = "\\\\.\\DRAVIK";

struct TOpenDevice {
  std::shared_ptr<Win32::TPipeConnection> Daemon;  // set for a daemon's handle
  const TSimulatedDriverOps* Simulated = nullptr;  // set for the in-process driver's
  HANDLE Event = nullptr;                          // the in-process handle's event
};

using TDevices = DeviceTable::TTable<TOpenDevice, TDeviceOpen>;
using DeviceTable::Failed;
using DeviceTable::SimulationRequested;

TDevices& Devices() {
  static TDevices table;  // built on first use, never at load
  return table;
}

HANDLE ToHandle(THandle handle) { return reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(handle)); }
THandle FromHandle(HANDLE handle) { return static_cast<THandle>(reinterpret_cast<UINT_PTR>(handle)); }

void Register(THandle handle, TOpenDevice device) {
  TDevices& table = Devices();
  std::lock_guard guard(table.Lock);
  table.Open.emplace(handle, std::move(device));
}

// "NAME" of "\\.\NAME" when NAME is a plain name, else "".
std::string DeviceFileName(const std::string& deviceName) {
  if (deviceName.rfind("\\\\.\\", 0) != 0) return {};
  const std::string name = deviceName.substr(4);
  if (name.empty() || name.size() > 64) return {};
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      return {};
  return name;
}

TDeviceOpen Open(const char* name, std::uint32_t access, std::uint32_t shareMode, std::uint32_t disposition,
                 std::uint32_t flags) {
  TDeviceOpen record;
  record.DeviceName = name != nullptr ? name : "";
  HANDLE system = ::CreateFileA(name, access, shareMode, nullptr, disposition, flags, nullptr);
  if (system != INVALID_HANDLE_VALUE) {
    record.Route = TDeviceRoute::Driver;
    record.Handle = FromHandle(system);
    return record;
  }
  const DWORD driverError = ::GetLastError();
  const std::string file = DeviceFileName(record.DeviceName);
  if (file.empty())
    return Failed(std::move(record), TDeviceRoute::NoDriver, "",
                  Win32::FromCode(TErrorKind::NotFound, "no driver " + record.DeviceName, driverError));

  const TResult<std::string> sid = Win32::UserSid();
  if (!sid) return Failed(std::move(record), TDeviceRoute::DaemonRefused, "", sid.Error());
  const TResult<std::string> space = Win32::DeviceSpace();
  if (!space) return Failed(std::move(record), TDeviceRoute::DaemonRefused, "", space.Error());
  const std::string pipe = Win32::PipeName(*sid, *space, file);
  auto connection = Win32::TPipeConnection::Open(pipe, *sid, *space);
  if (connection) {
    std::shared_ptr<Win32::TPipeConnection> daemon(std::move(*connection));
    record.Route = TDeviceRoute::Daemon;
    record.Path = pipe;
    record.Handle = FromHandle(daemon->Handle());
    Register(record.Handle, TOpenDevice{std::move(daemon), nullptr, nullptr});
    return record;
  }
  if (connection.Error().Kind != TErrorKind::NotFound)
    return Failed(std::move(record), TDeviceRoute::DaemonRefused, pipe, std::move(connection).Error());

  if (record.DeviceName == LastDeviceName && SimulationRequested()) {
    const TSimulatedDriverOps* driver = SimulatedDriver();
    TStatus started = driver != nullptr
                          ? driver->Open(flags)
                          : TStatus(TError(TErrorKind::NotFound,
                                           "DRAVIK_SIMULATE=1, but this program carries no simulated driver"));
    HANDLE event = started ? ::CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
    if (started && event == nullptr) {
      driver->Close();
      started = Win32::FromLastError(TErrorKind::Resource, "no handle for the simulated driver");
    }
    if (!started) {
      // The user asked for the simulated driver: say why there is none on the error stream.
      std::fprintf(stderr, "DRAVIK: %s\n", started.Error().Describe().c_str());
      std::fflush(stderr);
      return Failed(std::move(record), TDeviceRoute::InProcessFailed, "", std::move(started).Error());
    }
    record.Route = TDeviceRoute::InProcess;
    record.Handle = FromHandle(event);
    try {
      Register(record.Handle, TOpenDevice{nullptr, driver, event});
    } catch (...) {
      driver->Close();
      ::CloseHandle(event);
      throw;
    }
    return record;
  }
  return Failed(std::move(record), TDeviceRoute::NoDriver, pipe,
                TError(TErrorKind::NotFound, "no driver " + record.DeviceName + " (" + Win32::ErrorText(driverError) +
                                                 "), and " + std::move(connection).Error().Message));
}

THandle Win32CreateFile(const char* name, std::uint32_t access, std::uint32_t shareMode, std::uint32_t disposition,
                        std::uint32_t flags) {
  try {
    TDeviceOpen record = Open(name, access, shareMode, disposition, flags);
    const THandle handle = record.Handle;
    Devices().Remember(std::move(record));
    return handle;
  } catch (const std::exception&) {
    return InvalidHandle;  // out of memory on the way: nothing was opened
  }
}

bool Win32DeviceIoControl(THandle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                          std::uint32_t outSize, std::uint32_t* returned) {
  std::optional<TOpenDevice> device;
  try {
    device = Devices().Find(handle);
  } catch (const std::exception&) {
    return false;
  }
  if (!device) {
    DWORD count = 0;
    const BOOL ok = ::DeviceIoControl(ToHandle(handle), code, in, inSize, out, outSize, &count, nullptr);
    if (returned != nullptr) *returned = count;
    return ok != FALSE;
  }
  return DeviceTable::AnswerControl(*device, code, in, inSize, out, outSize, returned);
}

bool Win32CloseHandle(THandle handle) {
  const std::optional<TOpenDevice> device = Devices().Take(handle);
  if (!device) return ::CloseHandle(ToHandle(handle)) != FALSE;
  if (device->Simulated != nullptr) {
    device->Simulated->Close();
    ::CloseHandle(device->Event);
  }
  return true;  // a daemon's pipe closes when its last user lets go of the connection
}

int Win32MessageBox(std::uint32_t owner, const char* text, const char* caption, std::uint32_t type) {
  return ::MessageBoxA(reinterpret_cast<HWND>(static_cast<UINT_PTR>(owner)), text, caption, type);
}

constexpr TDeviceOps Win32Ops{Win32CreateFile, Win32DeviceIoControl, Win32CloseHandle, Win32MessageBox};

}  // namespace

const TDeviceOps& SystemDeviceOps() { return Win32Ops; }

TDriverPresence DriverPresence(THandle handle) { return DeviceTable::PresenceIn(Devices(), handle); }

namespace Win32 {

std::vector<TDeviceOpen> RecentDeviceOpens() { return Devices().RecentOpens(); }

}  // namespace Win32

}  // namespace Platform
