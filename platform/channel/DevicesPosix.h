// DevicesPosix.h - where the POSIX stand-in finds drivers.
// The per-user device directory, low mappings, and what each open reached.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/channel/DeviceIo.h"
#include "platform/base/Result.h"

// On POSIX a device name "\\.\NAME" resolves to NAME in a per-user device directory, where a
// driver daemon listens. The directory is DRAVIK_DEVICE_DIR when set, else
// $XDG_RUNTIME_DIR/dravik, else dravik-UID in the system's temporary directory. It is used only
// when it belongs to the user and has mode 0700: nobody else may plant a driver there.
namespace Platform::Posix {

// The device directory's path by the environment; it need not exist.
std::string DeviceDirectoryPath();

// Whether `path` can be trusted as the device directory: a directory (not a link to one) of the
// effective user with mode 0700. Errors name the path: NotFound when nothing is there, Refused
// when it is something else, another user's, or open to others.
TStatus CheckDeviceDirectory(const std::string& path);

// Creates the device directory with mode 0700 when it is missing, then checks it as above.
TStatus EnsureDeviceDirectory(const std::string& path);

// The NAME of "\\.\NAME", or nothing when `deviceName` has another form or NAME is not a plain
// file name (letters, digits, '.', '_', '-'; not "." or "..").
std::optional<std::string> DeviceFileName(std::string_view deviceName);

// Maps `size` bytes of shared memory (the file `fd`, or anonymous when fd is -1) at an address
// below 4 GiB, so that a 32-bit reply word can carry it: with MAP_32BIT where the target has it
// (x86-64), and by MapLowByHints where it has not or when that range is full.
TResult<void*> MapLow(int fd, std::size_t size);
// The same by address hints alone: MAP_FIXED_NOREPLACE at one address after the other, walking
// up the range below 4 GiB. Built on every target, so that it is tested where MAP_32BIT exists.
TResult<void*> MapLowByHints(int fd, std::size_t size);
void UnmapLow(void* address, std::size_t size);

// Takes over the low mapping of a block whose handle has closed. The library may keep the
// block's address in RTD after it closes the driver, so the mapping stays where it is, readable
// and writable, until the next block kept this way takes its place (or the process ends); its
// content is from then on a private copy, so that whatever is still written there reaches no
// driver.
void KeepClosedBlock(void* address, std::size_t size);

// How one open of a device name went: the driver it reached, or why it reached none.
enum class TDeviceRoute {
  Daemon,            // the daemon listening at Path serves the handle
  InProcess,         // the simulated driver loaded into this process serves it
  NotADeviceName,    // the name is not "\\.\NAME" with a plain NAME
  NoDaemon,          // nothing listens at Path, and no in-process driver was asked for this name
  DirectoryRefused,  // the device directory Path is not this user's alone (kind, owner or mode)
  DaemonRefused,     // a daemon is at Path but refused us, runs as another user, or did not greet us
  InProcessFailed,   // the in-process simulated driver was asked for and could not start
};

struct TDeviceOpen {
  std::string DeviceName;             // as the caller gave it
  TDeviceRoute Route = TDeviceRoute::NotADeviceName;
  std::string Path;                   // the socket, or for DirectoryRefused the directory; "" when none
  THandle Handle = InvalidHandle;     // the handle given, or the invalid handle
  std::optional<TError> Error;        // for the routes that opened nothing: why, naming the path
};

// The opens of this process, oldest first; the last 16 are kept. For tools that show which
// driver the library reached; the driver interface itself never asks.
std::vector<TDeviceOpen> RecentDeviceOpens();

// Whether the daemon behind an open handle is still there: the look of every target
// (platform/channel/DeviceIo.h), under the names it had here first.
using Platform::DriverPresence;
using Platform::TDriverPresence;

// A short name of a route, for people: "daemon", "in-process driver", "no daemon", ...
const char* RouteName(TDeviceRoute route);

}  // namespace Platform::Posix
