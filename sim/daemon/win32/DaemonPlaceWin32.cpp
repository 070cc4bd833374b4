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

}  // namespace Sim
