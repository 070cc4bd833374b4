// DaemonPlacePosix.cpp - where dravikd serves on POSIX: a device directory of this user.
#include "Daemon.h"
#include "platform/posix/PosixDevices.h"

namespace Sim {

// Leaves the choice of path to the platform layer instead of reading the environment here as the
// Windows counterpart does, so the lookup rule is kept in one place.
std::string DefaultDirectory() { return Platform::Posix::DeviceDirectoryPath(); }

const char* const ProgramDescription =
    "dravikd - the simulated DRAVIK driver, shared by every process of this user.\n"
    "Listens as DRAVIK.VXD and DRAVIK in the device directory, so that the library's device\n"
    "names reach it, and runs in the foreground until SIGTERM, SIGINT or SIGHUP.";

const char* const DirectoryOptionHelp =
    "device directory (default: $DRAVIK_DEVICE_DIR, else $XDG_RUNTIME_DIR/dravik, else "
    "dravik-UID in the temporary directory); created with mode 0700";

const char* const StopOptionHelp = nullptr;  // SIGTERM stops it

// Takes the shared limit unchanged, where Windows sets its own 250. The help text below spells out
// 1000 by hand, so changing the limit means changing both.
const double DefaultTickLimitHere = DefaultTickLimit;
const char* const TickRateOptionHelp =
    "how often the block is brought up to date, per second: above 0, at most 10000, or fscan "
    "(the default: at the scan rate, at most 1000)";

}  // namespace Sim
