// DevicesWin32.h - what each open of a device name reached on Windows.
// The driver, a daemon, or the simulated driver in the process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/channel/DeviceIo.h"
#include "platform/base/Result.h"

// A device name "\\.\NAME" opens, one after the other:
//
// 1. the driver of that name, through the system (CreateFileA);
// 2. the daemon (dravikd.exe) that serves NAME to this user: its named pipe (PipeName), which
//    must be served by a process of this user;
// 3. for the library's second name "\\.\DRAVIK", the last it tries, with DRAVIK_SIMULATE=1 in
//    the environment: the simulated driver that the module carries, loaded into this process;
// 4. otherwise nothing: the invalid handle. A daemon that is there but refuses us or runs as
//    another user also gives the invalid handle, without step 3.
namespace Platform::Win32 {

enum class TDeviceRoute {
  Driver,           // the system's driver of that name serves the handle
  Daemon,           // the daemon at Path serves it
  InProcess,        // the simulated driver loaded into this process serves it
  NoDriver,         // neither a driver nor a daemon, and no in-process driver was asked for this name
  DaemonRefused,    // a daemon is at Path but refused us, runs as another user, or did not greet us
  InProcessFailed,  // the in-process simulated driver was asked for and could not start
};

struct TDeviceOpen {
  std::string DeviceName;          // as the caller gave it
  TDeviceRoute Route = TDeviceRoute::NoDriver;
  std::string Path;                // the pipe for the daemon's routes; "" otherwise
  THandle Handle = InvalidHandle;  // the handle given, or the invalid handle
  std::optional<TError> Error;     // for the routes that opened nothing: why
};

// The opens of this process, oldest first; the last 16 are kept.
std::vector<TDeviceOpen> RecentDeviceOpens();

// A short name of a route, for people: "driver", "daemon", "in-process driver", ...
const char* RouteName(TDeviceRoute route);

// The name space of the daemon's objects: DRAVIK_DEVICE_DIR when set (a plain name: letters,
// digits, '.', '_', '-'), else "default". Errors say what is wrong with the variable.
TResult<std::string> DeviceSpace();

// `name` when it is a plain name for the daemon's objects, else why not.
TResult<std::string> CheckDeviceSpace(const std::string& name);

// The user of a process as SID text; empty when it cannot be read.
std::string ProcessUserSid(std::uint32_t processId);

// The current user's security identifier as text ("S-1-5-21-..."), or why it is not known.
TResult<std::string> UserSid();

// "\\.\pipe\dravik.SID.SPACE.NAME": the pipe on which the daemon of this user serves NAME.
std::string PipeName(const std::string& sid, const std::string& space, const std::string& name);
// "Local\dravik.SID.SPACE.block.GENERATION": the file mapping of the daemon's block.
std::string BlockMappingName(const std::string& sid, const std::string& space, std::uint32_t generation);
// "Local\dravik.SID.SPACE.lock" and "Local\dravik.SID.SPACE.stop": the daemon's mutex (one
// daemon per name space) and the event that stops it.
std::string LockName(const std::string& sid, const std::string& space);
std::string StopEventName(const std::string& sid, const std::string& space);

}  // namespace Platform::Win32
