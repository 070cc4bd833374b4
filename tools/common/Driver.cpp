// Driver.cpp - the options of every command, the quiet load, update and callback.
// The route is the system's.
#include "Driver.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "BlockAccess.h"
#include "CommandLine.h"
#include "DriverRoutes.h"
#include "Dravik.h"
#include "DravikVersion.h"

namespace Tool {

namespace {

// The exit code for a failed operation, as the help's footer lists it.
constexpr int Failed = 1;

}  // namespace

// Built at the first call and shared from then on: the parser writes into it, and the load reads
// it later.
TGlobalOptions& GlobalOptions() {
  static TGlobalOptions options;
  return options;
}

namespace {

int SilentMessageBox(std::uint32_t, const char*, const char*, std::uint32_t) { return 1; }  // IDOK

// Gives what a failed open gives, so the load goes on as if no driver were there.
Platform::THandle NoDevice(const char*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  return Platform::InvalidHandle;
}

}  // namespace

// Starts from a copy of the current operations, so all but the replaced ones work as before. The
// platform is handed the address of FOps, which must therefore stay in place until the destructor.
TQuietLoad::TQuietLoad(bool openDriver) : FOps(Platform::DeviceOps()) {
  FOps.MessageBox = SilentMessageBox;
  if (!openDriver) FOps.CreateFile = NoDevice;
  FReplaced = Platform::ReplaceDeviceOps(&FOps);
}

// Puts back the table found at construction, so nested objects must end in reverse order.
TQuietLoad::~TQuietLoad() { Platform::ReplaceDeviceOps(FReplaced); }

void AddGlobalOptions(CLI::App& app) {
  // Subcommands added after this pass what they do not know on to the tool: the options below
  // go anywhere on the line.
  app.fallthrough();
  app.set_version_flag("--version", "dravik " DRAVIK_VERSION_STRING, "print the version and exit");
  TGlobalOptions& options = GlobalOptions();
  CLI::Option* simulate = app.add_flag(
      "--simulate", options.Simulate,
      SimulateOptionHelp);
  app.add_option("--scenario", options.Scenario,
                 "the scenario FILE of the in-process simulated driver (DRAVIK_SCENARIO)")
      ->check(ExistingFile())
      ->needs(simulate);
  app.footer(std::string(EnvironmentHelp) +
      "Exit codes: 0 done; 1 the operation failed (no driver or no block, refused, a file that cannot be\n"
      "read or written); 2 a bad command line, named in one line on standard error.");
  // The environment is the load's: set it once the line is read, before any command runs.
  app.final_callback([] {
    // Only sets, never clears: a DRAVIK_SIMULATE=1 already in the environment still counts without
    // --simulate.
    const TGlobalOptions& chosen = GlobalOptions();
    if (chosen.Simulate) SetLoadEnvironment("DRAVIK_SIMULATE", "1");
    if (!chosen.Scenario.empty()) SetLoadEnvironment("DRAVIK_SCENARIO", chosen.Scenario);
  });
}

CLI::Validator NumberFrom(double low, double high) { return DecimalNumber(low, high); }

namespace {

int Update() {
  TUnits units;
  if (RTD == nullptr) return Failed;
  const std::int32_t status = DravikUpdate();
  // Read again after the request, because the reply replaces RTD and may leave none.
  TRTDBlock* block = RTD;
  std::printf("DravikUpdate: status %d, RTD %s\n", status,
              block != nullptr ? "a block" : "none: the reply gave no block");
  // A status of zero means failure here, and a nonzero one still needs a block to count as done.
  return status != 0 && block != nullptr ? 0 : Failed;
}

int CallBack(std::uint32_t value) {
  TUnits units;
  TRTDBlock* block = RTD;
  if (block == nullptr) return Failed;
  SetCallBack(value);
  // Prints what the block now holds, not the argument.
  std::printf("CallBack 0x%08X\n", Rtd::CallBack(block).Load());
  return 0;
}

}  // namespace

// The callbacks only store the choice in `run`, which must outlive the parsing; the command itself
// starts when the caller invokes it, after the environment is set.
void AddDriverCommands(CLI::App& app, std::function<int()>& run) {
  CLI::App* update = app.add_subcommand("update", "send the driver the update request (DravikUpdate)");
  update->callback([&run] { run = [] { return Update(); }; });

  // Static because the parser writes it and the command reads it after this function has returned.
  static std::uint32_t value = 0;
  CLI::App* callback =
      app.add_subcommand("callback", "store a 32-bit value for the driver in Header.CallBack (SetCallBack)");
  callback->add_option("VALUE", value, "0 to 4294967295, or 0x0 to 0xFFFFFFFF")
      ->required()
      ->transform(WholeNumber(0, 4294967295LL));
  callback->callback([&run] { run = [] { return CallBack(value); }; });
}

}  // namespace Tool
