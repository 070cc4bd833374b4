// DriverWin32.cpp - Driver.h on Windows: the units for one command, the driver each load reached (driver, dravikd.exe's pipe, or the in-process one), update and callback, and the options of every command.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BlockAccess.h"
#include "Driver.h"
#include "Dravik.h"
#include "DravikVersion.h"
#include "platform/win32/Win32Devices.h"

// The commands, options, texts and exit codes are those of the POSIX tool (Driver.cpp); what
// differs is where a driver is looked for (platform/Win32Devices.h) and the environment's help.
namespace Tool {

namespace {

namespace Win32 = Platform::Win32;
using Win32::TDeviceOpen;
using Win32::TDeviceRoute;

constexpr int Failed = 1;

using TOpens = std::vector<TDeviceOpen>;

TOpens WatchedOpens;
bool Watched = false;

TOpens LoadOpens() {
  if (Watched) return WatchedOpens;
  TOpens recent = Win32::RecentDeviceOpens();
  for (std::size_t i = recent.size(); i-- > 0;)
    if (recent[i].DeviceName == "\\\\.\\DRAVIK.VXD") {
      recent.erase(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  return recent;
}

struct TGlobalOptions {
  bool Simulate = false;
  std::string Scenario;
};

TGlobalOptions& GlobalOptions() {
  static TGlobalOptions options;
  return options;
}

const TDeviceOpen* ReachedOpen(const TOpens& opens) {
  for (const TDeviceOpen& open : opens)
    if (open.Handle != Platform::InvalidHandle && open.Handle == hDravikVxd) return &open;
  return nullptr;
}

std::string Why(const TDeviceOpen& open) { return open.Error ? open.Error->Describe() : Win32::RouteName(open.Route); }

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
  const std::size_t before = Win32::RecentDeviceOpens().size();
  Initialize();
  std::vector<TDeviceOpen> opens = Win32::RecentDeviceOpens();
  const std::size_t first = before < opens.size() ? before : (opens.size() > 2 ? opens.size() - 2 : 0);
  WatchedOpens.assign(opens.begin() + static_cast<std::ptrdiff_t>(first), opens.end());
  Watched = true;

  const TGlobalOptions& options = GlobalOptions();
  if (const TDeviceOpen* reached = ReachedOpen(WatchedOpens);
      !options.Scenario.empty() && reached != nullptr && reached->Route != TDeviceRoute::InProcess)
    std::fprintf(stderr, "dravik: --scenario %s is not used: %s answered first\n", options.Scenario.c_str(),
                 reached->Route == TDeviceRoute::Daemon ? ("the daemon at " + reached->Path).c_str() : "the driver");
  if (RTD == nullptr && !quiet) {
    std::string route = DriverRouteText();
    if (route.rfind("none: ", 0) == 0) route.erase(0, 6);
    std::fprintf(stderr, "dravik: no driver: %s\n", route.c_str());
  }
  std::fflush(stderr);
}

TUnits::~TUnits() { Finalize(); }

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
  if (allAlike && opens.size() == 1)
    text += Why(opens.front());
  else
    for (std::size_t i = 0; i < opens.size(); ++i)
      text += (i > 0 ? "; " : "") + (opens[i].Error ? Why(opens[i]) : opens[i].DeviceName + ": " + Why(opens[i]));
  if (const std::string advice = Advice(opens); !advice.empty()) text += "; " + advice;
  return text;
}

nlohmann::ordered_json DriverRouteJson() {
  nlohmann::ordered_json json;
  const TOpens opens = LoadOpens();
  const TDeviceOpen* reached = ReachedOpen(opens);
  json["Route"] = reached != nullptr ? Win32::RouteName(reached->Route) : "none";
  json["DeviceName"] = reached != nullptr ? nlohmann::ordered_json(reached->DeviceName) : nullptr;
  json["Path"] = reached != nullptr && !reached->Path.empty() ? nlohmann::ordered_json(reached->Path) : nullptr;
  nlohmann::ordered_json each = nlohmann::ordered_json::array();
  for (const TDeviceOpen& open : opens)
    each.push_back({{"DeviceName", open.DeviceName},
                     {"Route", Win32::RouteName(open.Route)},
                     {"Path", open.Path.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(open.Path)},
                     {"Error", open.Error ? nlohmann::ordered_json(open.Error->Describe()) : nullptr}});
  json["Opens"] = each;
  return json;
}

void AddGlobalOptions(CLI::App& app) {
  app.fallthrough();
  app.set_version_flag("--version", "dravik " DRAVIK_VERSION_STRING, "print the version and exit");
  TGlobalOptions& options = GlobalOptions();
  CLI::Option* simulate = app.add_flag(
      "--simulate", options.Simulate,
      "the in-process simulated driver when neither the driver nor dravikd.exe answers (DRAVIK_SIMULATE=1)");
  app.add_option("--scenario", options.Scenario,
                 "the scenario FILE of the in-process simulated driver (DRAVIK_SCENARIO)")
      ->check(CLI::ExistingFile)
      ->needs(simulate);
  app.footer(
      "Environment:\n"
      "  DRAVIK_DEVICE_DIR  the name space of dravikd.exe's pipes and block (default: default)\n"
      "  DRAVIK_SIMULATE    1: the in-process simulated driver when neither the driver nor dravikd.exe\n"
      "                     answers (--simulate)\n"
      "  DRAVIK_SCENARIO    the scenario file of the in-process simulated driver (--scenario)\n"
      "The settings are in the registry, HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK.\n"
      "Exit codes: 0 done; 1 the operation failed (no driver or no block, refused, a file that cannot be\n"
      "read or written); 2 a bad command line, named in one line on standard error.");
  app.final_callback([] {
    const TGlobalOptions& chosen = GlobalOptions();
    if (chosen.Simulate) _putenv_s("DRAVIK_SIMULATE", "1");
    if (!chosen.Scenario.empty()) _putenv_s("DRAVIK_SCENARIO", chosen.Scenario.c_str());
  });
}

CLI::Validator NumberFrom(double low, double high) {
  auto text = [](double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return std::string(buffer);
  };
  const std::string range = text(low) + " to " + text(high);
  return CLI::Validator(
      [low, high, range](std::string& input) -> std::string {
        double value = 0.0;
        if (!CLI::detail::lexical_cast(input, value) || !std::isfinite(value) || value < low || value > high)
          return "'" + input + "' is not a number from " + range;
        return "";
      },
      range);
}

namespace {

int Update() {
  TUnits units;
  if (RTD == nullptr) return Failed;
  const std::int32_t status = DravikUpdate();
  TRTDBlock* block = RTD;
  std::printf("DravikUpdate: status %d, RTD %s\n", status,
              block != nullptr ? "a block" : "none: the reply gave no block");
  return status != 0 && block != nullptr ? 0 : Failed;
}

int CallBack(std::uint32_t value) {
  TUnits units;
  TRTDBlock* block = RTD;
  if (block == nullptr) return Failed;
  SetCallBack(value);
  std::printf("CallBack 0x%08X\n", Rtd::CallBack(block).Load());
  return 0;
}

}  // namespace

void AddDriverCommands(CLI::App& app, std::function<int()>& run) {
  CLI::App* update = app.add_subcommand("update", "send the driver the update request (DravikUpdate)");
  update->callback([&run] { run = [] { return Update(); }; });

  static std::uint32_t value = 0;
  CLI::App* callback =
      app.add_subcommand("callback", "store a 32-bit value for the driver in Header.CallBack (SetCallBack)");
  callback->add_option("VALUE", value, "0 to 4294967295, or 0x0 to 0xFFFFFFFF")->required();
  callback->callback([&run] { run = [] { return CallBack(value); }; });
}

}  // namespace Tool
