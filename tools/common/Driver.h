// Driver.h - the dravik tool's driver channel.
// The units for one command, which driver the load reached (or why none), update and callback, and the
// options every command takes.
#pragma once

#include "CommandLineFwd.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/channel/DeviceIo.h"

namespace Tool {

// The units for the length of one command: Initialize, then Finalize. The load is watched:
// which device names were opened, and how each went (the POSIX stand-in records it). When the
// load gave no block, the library has said so in its own words on standard error; unless
// `quiet`, one line follows there that says which driver was looked for, where, and why none
// answered. With `checkSettings`, a registry file that cannot be read is named there too, with
// its line and column, since the library loads its settings as zeros without a word.
class TUnits {
public:
  explicit TUnits(bool quiet = false, bool checkSettings = true);
  ~TUnits();
  TUnits(const TUnits&) = delete;
  TUnits& operator=(const TUnits&) = delete;
};

// For a tool that stays running and whose load reached no driver: opens the device names as the
// load does, in its order, without its message and without loading the settings again. A
// handle that opens becomes the library's (hDravikVxd), and the route texts below name it; the
// caller's next request brings the block. True when one opened.
bool OpenDriverLate();

// While it lives, the library's load says nothing of a missing driver (its message box is
// silent) and, unless `openDriver`, opens none: for the commands that need no driver (a form
// stored, the palette, the settings shown) or use one only when it is there (the settings
// saved). Made before the command's TUnits, so that it outlives them.
class TQuietLoad {
public:
  explicit TQuietLoad(bool openDriver);
  ~TQuietLoad();
  TQuietLoad(const TQuietLoad&) = delete;
  TQuietLoad& operator=(const TQuietLoad&) = delete;

private:
  Platform::TDeviceOps FOps;
  const Platform::TDeviceOps* FReplaced;
};

// Which driver the present load reached, for people, in one line:
//   "the daemon at /run/user/1000/dravik/DRAVIK.VXD (\\.\DRAVIK.VXD)"
//   "the in-process simulated driver (\\.\DRAVIK.VXD; DRAVIK_SIMULATE=1, no daemon at ...)"
//   "none: \\.\DRAVIK.VXD: nothing listens at ...; \\.\DRAVIK: ... (start dravikd, or --simulate)"
std::string DriverRouteText();

// The same for scripts:
//   {"Route": "daemon" | "in-process driver" | "none", "DeviceName": "\\\\.\\DRAVIK.VXD" or null,
//    "Path": the socket or null, "Opens": [{"DeviceName", "Route", "Path", "Error"}, ...]}
// where each of Opens is one open of a device name in the load, in order, its Route one of
// "daemon", "in-process driver", "no daemon", "device directory refused", "daemon refused",
// "in-process driver failed", "not a device name", and its Error null when it opened.
nlohmann::ordered_json DriverRouteJson();

// The options of every command: --simulate and --scenario FILE (which set DRAVIK_SIMULATE and
// DRAVIK_SCENARIO for the load), --version, and the environment and exit codes in --help. Call
// it first: it makes every subcommand added later pass these options on to the tool.
void AddGlobalOptions(CLI::App& app);

// A decimal number from `low` to `high`, both included (CommandLine.h's DecimalNumber).
CLI::Validator NumberFrom(double low, double high);

// "update" (DravikUpdate) and "callback VALUE" (SetCallBack); the one chosen sets `run`.
void AddDriverCommands(CLI::App& app, std::function<int()>& run);

}  // namespace Tool
