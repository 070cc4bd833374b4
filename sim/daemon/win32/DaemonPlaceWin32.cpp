// DaemonPlaceWin32.cpp - where dravikd.exe serves on Windows: a name space of this user's named objects.
#include <cstdlib>

#include "Daemon.h"
#include "platform/win32/Win32Devices.h"

namespace Sim {

// As the library reads it; RunDaemon checks that it is a plain name.
std::string DefaultDirectory() {
  const char* value = std::getenv("DRAVIK_DEVICE_DIR");
  return value != nullptr && value[0] != '\0' ? std::string(value) : std::string("default");
}

const char* const ProgramDescription =
    "dravikd - the simulated DRAVIK driver, shared by every process of this user.\n"
    "Serves DRAVIK.VXD and DRAVIK on the named pipes \\\\.\\pipe\\dravik.SID.SPACE.NAME, with the block\n"
    "in the file mapping Local\\dravik.SID.SPACE.block.N, all open to this user only, so that the\n"
    "library's device names reach it; runs until Ctrl+C, Ctrl+Break or dravikd --stop.";

const char* const DirectoryOptionHelp =
    "name space SPACE of the pipes and the block (default: %DRAVIK_DEVICE_DIR%, else default): "
    "letters, digits, '.', '_', '-'";

const char* const StopOptionHelp = "stop the dravikd that serves the name space, and exit";

// Each wake of the tick costs some 30 microseconds of processor time under Wine, as measured
// by bench/win32: a thousand a second are nearly 3 % of a core for a daemon that nobody asks
// anything. Every 4 ms still brings each row of a reader at 100 rows a second a new scan, and
// the counters are computed from the time, so they count as fast.
const double DefaultTickLimitHere = 250.0;
const char* const TickRateOptionHelp =
    "how often the block is brought up to date, per second: above 0, at most 10000, or fscan "
    "(the default: at the scan rate, at most 250)";

}  // namespace Sim
