// DeviceIoWin32.cpp - the device operations on Windows: the system's driver, else a daemon's pipe, else the simulated driver.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "PipeClient.h"
#include "platform/DeviceIo.h"
#include "platform/SimulatedDriver.h"
#include "platform/win32/Win32Devices.h"
#include "platform/win32/Win32Error.h"

// The routes are those of Win32Devices.h. A handle of the system's driver is the system's own
// and goes to the system's calls; a daemon's handle is its pipe, and an in-process driver's an
// event made for it, so that every handle given out is a real one of this process and none can
// be taken for another. Nothing here throws into the caller.
namespace Platform {

namespace {

using Win32::TDeviceOpen;
using Win32::TDeviceRoute;

// Opens device names by up to three routes in turn and then carries control requests and closes
// over the route that answered. Handles of the daemon and in-process routes are entered in one
// table under a mutex; a control or close looks its handle up there first and passes what it does
// not find to the system. Each finished open also leaves a record of its route and error, which
// can be read back later. The functions reach callers through the table that SystemDeviceOps
// returns.
constexpr std::size_t KeptOpenRecords = 16;
constexpr const char* LastDeviceName = "\\\\.\\DRAVIK";

// An entry has either Daemon or Simulated set, never both. Copying it shares the connection, so a
// copy held by a running request keeps the pipe open even when the handle is closed meanwhile.
struct TOpenDevice {
  std::shared_ptr<Win32::TPipeConnection> Daemon;  // set for a daemon's handle
  const TSimulatedDriverOps* Simulated = nullptr;  // set for the in-process driver's
  HANDLE Event = nullptr;                          // the in-process handle's event
};

struct TDeviceTable {
  // Guards both Open and Recent. It is not held during a daemon's request, which can take seconds.
  std::mutex Lock;
  std::map<THandle, TOpenDevice> Open;
  std::deque<TDeviceOpen> Recent;
};

TDeviceTable& Devices() {
  static TDeviceTable table;  // built on first use, never at load
  return table;
}

HANDLE ToHandle(THandle handle) { return reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(handle)); }
THandle FromHandle(HANDLE handle) { return static_cast<THandle>(reinterpret_cast<UINT_PTR>(handle)); }

// Just the exact text "1" counts: unset, "0" and "true" all leave the simulated driver off.
bool SimulationRequested() {
  const char* value = std::getenv("DRAVIK_SIMULATE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Runs after the handle exists, so a failure must end here: let out, it would make Win32CreateFile
// report the invalid handle and lose an open one.
void Remember(TDeviceOpen record) {
  try {
    TDeviceTable& table = Devices();
    std::lock_guard guard(table.Lock);
    // One record is added at a time, so the size never passes 16 and the test for equality is
    // enough: the 17th open pushes out the first.
    if (table.Recent.size() == KeptOpenRecords) table.Recent.pop_front();
    table.Recent.push_back(std::move(record));
  } catch (const std::exception&) {
    // Without memory for the record the open stands all the same.
  }
}

// emplace does not replace an entry under the same number, so Win32CloseHandle has to erase an
// entry before its handle is closed. May throw for lack of memory; the caller then has to undo its
// open.
void Register(THandle handle, TOpenDevice device) {
  TDeviceTable& table = Devices();
  std::lock_guard guard(table.Lock);
  table.Open.emplace(handle, std::move(device));
}

// Handle is left alone: the record still has the invalid handle it began with.
TDeviceOpen Failed(TDeviceOpen record, TDeviceRoute route, std::string path, TError error) {
  record.Route = route;
  record.Path = std::move(path);
  record.Error = std::move(error);
  return record;
}

// "NAME" of "\\.\NAME" when NAME is a plain name, else "".
std::string DeviceFileName(const std::string& deviceName) {
  // Searching back from position 0 tests the prefix alone. Then its four characters are cut off:
  // "\\.\DRAVIK" gives "DRAVIK", but "\\.\A\B" gives "" for its backslash.
  if (deviceName.rfind("\\\\.\\", 0) != 0) return {};
  const std::string name = deviceName.substr(4);
  if (name.empty() || name.size() > 64) return {};
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      return {};
  return name;
}

// Goes on to the next route only when the one before it was not there; other failures end the
// search. Failures come back in the record's Error, except lack of memory, which is thrown.
TDeviceOpen Open(const char* name, std::uint32_t access, std::uint32_t shareMode, std::uint32_t disposition,
                 std::uint32_t flags) {
  TDeviceOpen record;
  // A null name is recorded as "", which DeviceFileName turns down, so it gets no further than the
  // system's call.
  record.DeviceName = name != nullptr ? name : "";
  HANDLE system = ::CreateFileA(name, access, shareMode, nullptr, disposition, flags, nullptr);
  if (system != INVALID_HANDLE_VALUE) {
    record.Route = TDeviceRoute::Driver;
    record.Handle = FromHandle(system);
    return record;
  }
  // Taken at once, as the calls below overwrite the last error; the message at the very end still
  // needs it.
  const DWORD driverError = ::GetLastError();
  const std::string file = DeviceFileName(record.DeviceName);
  // Without a plain name there is no pipe name to build, so the driver's own error is the answer.
  if (file.empty())
    return Failed(std::move(record), TDeviceRoute::NoDriver, "",
                  Win32::FromCode(TErrorKind::NotFound, "no driver " + record.DeviceName, driverError));

  const TResult<std::string> sid = Win32::UserSid();
  // An unknown user or a bad DRAVIK_DEVICE_DIR counts as a refusal, so it shows up as an error
  // instead of leading on to the simulated driver. Path stays empty because no pipe name exists
  // yet.
  if (!sid) return Failed(std::move(record), TDeviceRoute::DaemonRefused, "", sid.Error());
  const TResult<std::string> space = Win32::DeviceSpace();
  if (!space) return Failed(std::move(record), TDeviceRoute::DaemonRefused, "", space.Error());
  const std::string pipe = Win32::PipeName(*sid, *space, file);
  auto connection = Win32::TPipeConnection::Open(pipe, *sid, *space);
  if (connection) {
    std::shared_ptr<Win32::TPipeConnection> daemon(std::move(*connection));
    record.Route = TDeviceRoute::Daemon;
    record.Path = pipe;
    // The pipe's own handle is given out, but the connection still owns it and closes it in its
    // destructor. If Register throws, unwinding drops the connection and so the pipe.
    record.Handle = FromHandle(daemon->Handle());
    Register(record.Handle, TOpenDevice{std::move(daemon), nullptr, nullptr});
    return record;
  }
  // NotFound alone leads on. After a refusal, a timeout or a bad greeting a daemon may well be
  // there, and the simulated driver must not take its place.
  if (connection.Error().Kind != TErrorKind::NotFound)
    return Failed(std::move(record), TDeviceRoute::DaemonRefused, pipe, std::move(connection).Error());

  if (record.DeviceName == LastDeviceName && SimulationRequested()) {
    const TSimulatedDriverOps* driver = SimulatedDriver();
    TStatus started = driver != nullptr
                          ? driver->Open(flags)
                          : TStatus(TError(TErrorKind::NotFound,
                                           "DRAVIK_SIMULATE=1, but this program carries no simulated driver"));
    // The event serves only as a unique handle number; nothing here signals it or waits for it. It
    // is made after the driver has opened, so a failure to make it has to close the driver again.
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
    // No destructor undoes this route, so both the driver and the event are released by hand
    // before the exception goes on to Win32CreateFile.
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
    // Read before the record is moved away on the next line.
    const THandle handle = record.Handle;
    Remember(std::move(record));
    return handle;
  } catch (const std::exception&) {
    return InvalidHandle;  // out of memory on the way: nothing was opened
  }
}

// Copies the entry out, so that the lock is free again before the slow part and a close on another
// thread cannot destroy the connection in use.
bool Lookup(THandle handle, TOpenDevice& device) {
  TDeviceTable& table = Devices();
  std::lock_guard guard(table.Lock);
  const auto found = table.Open.find(handle);
  if (found == table.Open.end()) return false;
  device = found->second;
  return true;
}

// Writes the low byte first, whatever the buffer's alignment: 0x11223344 at offset 4 puts 44 33 22
// 11 into bytes 4 to 7.
void PutWord(void* buffer, std::size_t offset, std::uint32_t value) {
  unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  std::memcpy(static_cast<unsigned char*>(buffer) + offset, bytes, 4);
}

std::uint32_t GetWord(const void* buffer, std::size_t offset) {
  unsigned char bytes[4];
  std::memcpy(bytes, static_cast<const unsigned char*>(buffer) + offset, 4);
  // The bytes are widened to unsigned 32 bits before the shift; as int, a top byte of 0x80 or more
  // would reach the sign bit.
  return bytes[0] | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

bool Win32DeviceIoControl(THandle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                          std::uint32_t outSize, std::uint32_t* returned) {
  TOpenDevice device;
  bool ours = false;
  try {
    ours = Lookup(handle, device);
  } catch (const std::exception&) {
    return false;
  }
  if (!ours) {
    // A call without an OVERLAPPED needs somewhere to put its count, so the local one is passed
    // even when the caller wants none.
    DWORD count = 0;
    const BOOL ok = ::DeviceIoControl(ToHandle(handle), code, in, inSize, out, outSize, &count, nullptr);
    if (returned != nullptr) *returned = count;
    return ok != FALSE;
  }
  if (returned != nullptr) *returned = 0;
  // The request needs one word and the reply takes two. The count is already 0 here, so a refused
  // call reports no output.
  if (in == nullptr || out == nullptr || inSize < 4 || outSize < 8) return false;
  const std::uint32_t in0 = GetWord(in, 0);
  // The second word is optional: with inSize 4 to 7 it is 0, from 8 on it is bytes 4 to 7. Both
  // words are read before the output is written, so in and out may be the same buffer.
  const std::uint32_t in1 = inSize >= 8 ? GetWord(in, 4) : 0;
  TDriverReply reply;
  if (device.Daemon) {
    try {
      auto answered = device.Daemon->Control(code, in0, in1);
      if (!answered) return false;  // the output buffer stays as the caller cleared it
      reply = *answered;
    } catch (const std::exception&) {
      return false;
    }
  } else {
    // The in-process driver gets the first word only; in1 goes to daemons alone.
    reply = device.Simulated->Control(code, in0);
  }
  PutWord(out, 0, reply.Status);
  PutWord(out, 4, reply.Address);
  if (returned != nullptr) *returned = 8;
  return true;
}

bool Win32CloseHandle(THandle handle) {
  TOpenDevice device;
  {
    TDeviceTable& table = Devices();
    std::lock_guard guard(table.Lock);
    const auto found = table.Open.find(handle);
    if (found == table.Open.end()) return ::CloseHandle(ToHandle(handle)) != FALSE;
    device = std::move(found->second);
    // Erased while the pipe or event is still open: once closed, its number can be given to a new
    // open, whose entry must not meet this one. A second close of the same handle finds no entry
    // and goes to the system.
    table.Open.erase(found);
  }
  if (device.Simulated != nullptr) {
    device.Simulated->Close();
    ::CloseHandle(device.Event);
  }
  return true;  // a daemon's pipe closes when its last user lets go of the connection
}

// The owner is a 32-bit number widened without sign; 0 means a box without an owner window.
int Win32MessageBox(std::uint32_t owner, const char* text, const char* caption, std::uint32_t type) {
  return ::MessageBoxA(reinterpret_cast<HWND>(static_cast<UINT_PTR>(owner)), text, caption, type);
}

constexpr TDeviceOps Win32Ops{Win32CreateFile, Win32DeviceIoControl, Win32CloseHandle, Win32MessageBox};

}  // namespace

const TDeviceOps& SystemDeviceOps() { return Win32Ops; }

namespace Win32 {

// Returns a copy made under the lock, so the caller can walk it while other threads open devices.
std::vector<TDeviceOpen> RecentDeviceOpens() {
  TDeviceTable& table = Devices();
  std::lock_guard guard(table.Lock);
  return std::vector<TDeviceOpen>(table.Recent.begin(), table.Recent.end());
}

}  // namespace Win32

}  // namespace Platform
