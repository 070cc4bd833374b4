// SimulatedDriver.h - the seam of a simulated driver loaded into the process.
// Through it that driver serves the device layer.
#pragma once

#include <cstdint>

#include "platform/base/Result.h"

// On Windows the system loads a driver file on the first open of its name. The POSIX stand-in
// does the same for "\\.\DRAVIK.VXD" when no daemon listens and DRAVIK_SIMULATE=1: it calls the
// operations of the simulated driver that the program carries. The Windows device layer calls
// them when neither a driver nor a daemon answers the library's names and DRAVIK_SIMULATE=1.
// The driver registers them itself when it is linked in (a module that embeds it links its
// registrar); a program without one opens nothing there. The platform knows only this table, never the driver behind it.
namespace Platform {

// Reply words 0 and 1 of a control request.
struct TDriverReply {
  std::uint32_t Status = 0;
  std::uint32_t Address = 0;
};

struct TSimulatedDriverOps {
  // Loads the driver when it is not loaded yet and counts one more handle. An error says why it
  // cannot start; nothing of it is left loaded then. `flags` are those of the open.
  TStatus (*Open)(std::uint32_t flags);
  // Counts one handle less; the last close unloads a driver that a delete-on-close open loaded.
  void (*Close)();
  // One control request; status and address 0 when the driver is not loaded.
  TDriverReply (*Control)(std::uint32_t code, std::uint32_t argument);
};

// Makes `ops` the simulated driver of this program; the last registration wins. It stores one
// address and runs nothing else, so that a registrar may call it while the program loads; the
// result is always true, for a registrar to keep in a constant.
bool RegisterSimulatedDriver(const TSimulatedDriverOps& ops);

// The registered simulated driver, or null when the program carries none.
const TSimulatedDriverOps* SimulatedDriver();

}  // namespace Platform

// The names as the POSIX stand-in's code knows them.
namespace Platform::Posix {
using Platform::RegisterSimulatedDriver;
using Platform::SimulatedDriver;
using Platform::TDriverReply;
using Platform::TSimulatedDriverOps;
}  // namespace Platform::Posix
