// DriverRoutePosix.cpp - the dravik tool's load on POSIX.
// The units for one command, and the driver each load reached (a daemon in the device directory or the
// in-process one).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "BlockAccess.h"
#include "DeviceOpens.h"
#include "Driver.h"
#include "DriverRoutes.h"
#include "Dravik.h"
#include "platform/channel/DeviceIo.h"
#include "platform/channel/DevicesPosix.h"
#include "platform/registry/RegistryFilePosix.h"

namespace Tool {

namespace {

using Platform::Posix::TDeviceOpen;
using Platform::Posix::TDeviceRoute;


using TOpens = std::vector<TDeviceOpen>;

// The opens that the present load made, oldest first, as TUnits saw them; set on the thread
// that loads the units, before anything reads it.
TOpens WatchedOpens;
bool Watched = false;

// Those, or for a load that TUnits did not watch (the panel's), the process's opens since its
// last open of the library's first device name.
TOpens LoadOpens() {
  if (Watched) return WatchedOpens;
  return DeviceOpens::SinceFirstName(Platform::Posix::RecentDeviceOpens());
}

// The open whose handle the library holds, when one opened.
const TDeviceOpen* ReachedOpen(const TOpens& opens) { return DeviceOpens::Reached(opens); }

std::string Why(const TDeviceOpen& open) { return open.Error ? open.Error->Describe() : Platform::Posix::RouteName(open.Route); }

// What a user can do about a load that reached nothing.
std::string Advice(const TOpens& opens) {
  bool refused = false, noDaemon = false;
  for (const TDeviceOpen& open : opens) {
    refused = refused || open.Route == TDeviceRoute::DirectoryRefused;
    noDaemon = noDaemon || open.Route == TDeviceRoute::NoDaemon;
  }
  if (refused) return "it must be a directory of yours with mode 0700 (or choose another with DRAVIK_DEVICE_DIR)";
  if (noDaemon) {
    const char* simulate = std::getenv("DRAVIK_SIMULATE");
    if (simulate != nullptr && std::string(simulate) == "1")
      return "start dravikd with this device directory (DRAVIK_DEVICE_DIR)";
    return "start dravikd with this device directory (DRAVIK_DEVICE_DIR), or add --simulate for the "
           "in-process simulated driver";
  }
  return "";
}

}  // namespace

TUnits::TUnits(bool quiet, bool checkSettings) {
  const std::size_t before = Platform::Posix::RecentDeviceOpens().size();
  Initialize();
  WatchedOpens = DeviceOpens::Since(before, Platform::Posix::RecentDeviceOpens());
  Watched = true;

  const TGlobalOptions& options = GlobalOptions();
  if (const TDeviceOpen* reached = ReachedOpen(WatchedOpens);
      !options.Scenario.empty() && reached != nullptr && reached->Route == TDeviceRoute::Daemon)
    std::fprintf(stderr, "dravik: --scenario %s is not used: the daemon at %s answered first\n",
                 options.Scenario.c_str(), reached->Path.c_str());
  if (RTD == nullptr && !quiet) {
    std::string route = DriverRouteText();
    if (route.rfind("none: ", 0) == 0) route.erase(0, 6);
    std::fprintf(stderr, "dravik: no driver: %s\n", route.c_str());
  }
  if (const Platform::TStatus settings = checkSettings ? Platform::Posix::CheckRegistryFile() : Platform::TStatus();
      !settings)
    std::fprintf(stderr,
                 "dravik: the settings cannot be read, so every range code and default output is 0: %s\n",
                 settings.Error().Describe().c_str());
  std::fflush(stderr);
}

TUnits::~TUnits() { Finalize(); }

bool OpenDriverLate() {
  if (hDravikVxd != DRAVIK_INVALID_HANDLE) return true;
  const std::size_t before = Platform::Posix::RecentDeviceOpens().size();
  if (!DeviceOpens::OpenLibraryDevice()) return false;
  if (Watched) {
    // The opens of this try stand for the load's from now on.
    WatchedOpens = DeviceOpens::Since(before, Platform::Posix::RecentDeviceOpens());
  }
  return true;
}

std::string DriverRouteText() {
  const TOpens opens = LoadOpens();
  if (const TDeviceOpen* reached = ReachedOpen(opens)) {
    std::string text;
    if (reached->Route == TDeviceRoute::Daemon) {
      text = "the daemon at " + reached->Path + " (" + reached->DeviceName + ")";
    } else {
      text = "the in-process simulated driver (" + reached->DeviceName + ", DRAVIK_SIMULATE=1";
      if (const char* scenario = std::getenv("DRAVIK_SCENARIO"); scenario != nullptr && scenario[0] != '\0')
        text += std::string(", scenario ") + scenario;
      // It runs only when no daemon serves the name.
      if (const auto file = Platform::Posix::DeviceFileName(reached->DeviceName))
        text += ", no daemon at " + Platform::Posix::DeviceDirectoryPath() + "/" + *file;
      text += ")";
    }
    if (RTD == nullptr) text += ", which gave no shared block";
    return text;
  }
  if (opens.empty()) return "none: no device was opened";
  std::string text = "none: ";
  bool onlyNoDaemon = true;
  for (const TDeviceOpen& open : opens) onlyNoDaemon = onlyNoDaemon && open.Route == TDeviceRoute::NoDaemon;
  if (onlyNoDaemon) {
    // The usual case, said once: where a daemon was looked for.
    text += "no daemon listens at ";
    for (std::size_t i = 0; i < opens.size(); ++i) text += (i > 0 ? " or " : "") + opens[i].Path;
    const std::string directory = Platform::Posix::DeviceDirectoryPath();
    if (const Platform::TStatus usable = Platform::Posix::CheckDeviceDirectory(directory);
        !usable && usable.Error().Kind == Platform::TErrorKind::NotFound)
      text += " (" + usable.Error().Message + ")";
  } else {
    bool allAlike = true;
    for (const TDeviceOpen& open : opens) allAlike = allAlike && Why(open) == Why(opens.front());
    if (allAlike)
      text += Why(opens.front());
    else
      for (std::size_t i = 0; i < opens.size(); ++i)
        text += (i > 0 ? "; " : "") + opens[i].DeviceName + ": " + Why(opens[i]);
  }
  if (const std::string advice = Advice(opens); !advice.empty()) text += "; " + advice;
  return text;
}

nlohmann::ordered_json DriverRouteJson() {
  return DeviceOpens::Json(LoadOpens(), [](TDeviceRoute route) { return Platform::Posix::RouteName(route); });
}

const char* const SimulateOptionHelp =
    "the in-process simulated driver when no dravikd listens in the device directory (DRAVIK_SIMULATE=1)";

const char* const EnvironmentHelp =
    "Environment (the platform's stand-in on this system):\n"
    "  DRAVIK_DEVICE_DIR  the device directory, where dravikd listens: a directory of yours with mode 0700\n"
    "                     (default $XDG_RUNTIME_DIR/dravik, else dravik-UID in the temporary directory)\n"
    "  DRAVIK_SIMULATE    1: the in-process simulated driver when no daemon listens there (--simulate)\n"
    "  DRAVIK_SCENARIO    the scenario file of the in-process simulated driver (--scenario)\n"
    "  DRAVIK_REGISTRY    the registry file that holds the settings (default\n"
    "                     $XDG_CONFIG_HOME/dravik/registry.reg, else ~/.config/dravik/registry.reg)\n"
    "  DRAVIK_SERVE_TOKEN the access token of serve, when neither --token nor --token-file gives one\n";

void SetLoadEnvironment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

void LocalTime(std::time_t time, std::tm& local) { localtime_r(&time, &local); }

}  // namespace Tool
