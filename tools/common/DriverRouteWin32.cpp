// DriverRouteWin32.cpp - the dravik tool's load on Windows.
// The units for one command, and the driver each load reached (the driver, dravikd.exe's pipe, or the
// in-process one).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BlockAccess.h"
#include "DeviceOpens.h"
#include "Driver.h"
#include "DriverRoutes.h"
#include "Dravik.h"
#include "platform/channel/DeviceIo.h"
#include "platform/channel/DevicesWin32.h"

// The texts are those of the POSIX tool's (DriverRoutePosix.cpp), for the routes of
// platform/channel/DevicesWin32.h.
namespace Tool {

namespace {

namespace Win32 = Platform::Win32;
using Win32::TDeviceOpen;
using Win32::TDeviceRoute;

using TOpens = std::vector<TDeviceOpen>;

// Loads the library for one command and reports, as text or JSON, which device opens that load
// made and which one answered. The TUnits constructor runs Initialize and keeps the opens it
// caused in WatchedOpens, then sets Watched. From then on DriverRouteText and DriverRouteJson
// describe that list through LoadOpens, and OpenDriverLate replaces it when a later open succeeds.
// Before any TUnits exists they work from the library's own recent opens.
TOpens WatchedOpens;
bool Watched = false;

TOpens LoadOpens() {
  if (Watched) return WatchedOpens;
  return DeviceOpens::SinceFirstName(Win32::RecentDeviceOpens());
}

const TDeviceOpen* ReachedOpen(const TOpens& opens) { return DeviceOpens::Reached(opens); }

// An open that recorded no error is described by the name of its route, so the text is built the
// same way for both.
std::string Why(const TDeviceOpen& open) { return open.Error ? open.Error->Describe() : Win32::RouteName(open.Route); }

// One NoDriver open among several is enough for the advice. An empty result tells DriverRouteText
// to append nothing. With DRAVIK_SIMULATE already "1" the hint about --simulate is left out.
std::string Advice(const TOpens& opens) {
  bool noDriver = false;
  for (const TDeviceOpen& open : opens) noDriver = noDriver || open.Route == TDeviceRoute::NoDriver;
  if (!noDriver) return "";
  const char* simulate = std::getenv("DRAVIK_SIMULATE");
  if (simulate != nullptr && std::string(simulate) == "1") return "start dravikd.exe for this name space (DRAVIK_DEVICE_DIR)";
  return "start dravikd.exe for this name space (DRAVIK_DEVICE_DIR), or add --simulate for the in-process "
         "simulated driver";
}

}  // namespace

TUnits::TUnits(bool quiet, bool /*checkSettings: the library reads the system's registry itself*/) {
  // Taken before Initialize, so that Since can tell the opens of this load from those already in
  // the list.
  const std::size_t before = Win32::RecentDeviceOpens().size();
  Initialize();
  WatchedOpens = DeviceOpens::Since(before, Win32::RecentDeviceOpens());
  Watched = true;

  const TGlobalOptions& options = GlobalOptions();
  // A scenario matters to the in-process driver alone, so the notice appears when another route
  // answered, even if quiet is set.
  if (const TDeviceOpen* reached = ReachedOpen(WatchedOpens);
      !options.Scenario.empty() && reached != nullptr && reached->Route != TDeviceRoute::InProcess)
    std::fprintf(stderr, "dravik: --scenario %s is not used: %s answered first\n", options.Scenario.c_str(),
                 reached->Route == TDeviceRoute::Daemon ? ("the daemon at " + reached->Path).c_str() : "the driver");
  if (RTD == nullptr && !quiet) {
    std::string route = DriverRouteText();
    // Drops the six characters of "none: ", which would otherwise repeat "no driver: ". A device
    // that answered without a shared block keeps its whole text.
    if (route.rfind("none: ", 0) == 0) route.erase(0, 6);
    std::fprintf(stderr, "dravik: no driver: %s\n", route.c_str());
  }
  std::fflush(stderr);
}

TUnits::~TUnits() { Finalize(); }

bool OpenDriverLate() {
  if (hDravikVxd != DRAVIK_INVALID_HANDLE) return true;
  const std::size_t before = Win32::RecentDeviceOpens().size();
  // A failed attempt returns before WatchedOpens is touched, so the route text still explains the
  // earlier load.
  if (!DeviceOpens::OpenLibraryDevice()) return false;
  if (Watched) {
    WatchedOpens = DeviceOpens::Since(before, Win32::RecentDeviceOpens());
  }
  return true;
}

std::string DriverRouteText() {
  const TOpens opens = LoadOpens();
  if (const TDeviceOpen* reached = ReachedOpen(opens)) {
    std::string text;
    if (reached->Route == TDeviceRoute::Daemon) {
      text = "the daemon at " + reached->Path + " (" + reached->DeviceName + ")";
    } else if (reached->Route == TDeviceRoute::Driver) {
      text = "the driver " + reached->DeviceName;
    } else {
      text = "the in-process simulated driver (" + reached->DeviceName + ", DRAVIK_SIMULATE=1";
      if (const char* scenario = std::getenv("DRAVIK_SCENARIO"); scenario != nullptr && scenario[0] != '\0')
        text += std::string(", scenario ") + scenario;
      text += ", neither a driver nor a daemon answered)";
    }
    if (RTD == nullptr) text += ", which gave no shared block";
    return text;
  }
  if (opens.empty()) return "none: no device was opened";
  std::string text = "none: ";
  bool allAlike = true;
  for (const TDeviceOpen& open : opens) allAlike = allAlike && Why(open) == Why(opens.front());
  // A single open gives its bare reason. Several are joined by "; ", and one without an error gets
  // its device name in front, since a route name alone does not tell which device was tried.
  if (allAlike && opens.size() == 1)
    text += Why(opens.front());
  else
    for (std::size_t i = 0; i < opens.size(); ++i)
      text += (i > 0 ? "; " : "") + (opens[i].Error ? Why(opens[i]) : opens[i].DeviceName + ": " + Why(opens[i]));
  if (const std::string advice = Advice(opens); !advice.empty()) text += "; " + advice;
  return text;
}

nlohmann::ordered_json DriverRouteJson() {
  return DeviceOpens::Json(LoadOpens(), [](TDeviceRoute route) { return Win32::RouteName(route); });
}

const char* const SimulateOptionHelp =
    "the in-process simulated driver when neither the driver nor dravikd.exe answers (DRAVIK_SIMULATE=1)";

const char* const EnvironmentHelp =
    "Environment:\n"
    "  DRAVIK_DEVICE_DIR  the name space of dravikd.exe's pipes and block (default: default)\n"
    "  DRAVIK_SIMULATE    1: the in-process simulated driver when neither the driver nor dravikd.exe\n"
    "                     answers (--simulate)\n"
    "  DRAVIK_SCENARIO    the scenario file of the in-process simulated driver (--scenario)\n"
    "The settings are in the registry, HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK.\n";

// _putenv_s changes the environment that getenv reads in this file; an empty value removes the
// variable.
void SetLoadEnvironment(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

// The Microsoft localtime_s takes the result first and the time second.
void LocalTime(std::time_t time, std::tm& local) { localtime_s(&local, &time); }

}  // namespace Tool
