// InProcessDriver.h - the simulated driver loaded into the application's own process.
#pragma once

#include <cstdint>

// What "\\.\DRAVIK.VXD" opens when no daemon listens and DRAVIK_SIMULATE=1: the simulated
// driver's core, run inside this process the way Windows loads a driver file on the first
// open of its name. Its block is mapped below 4 GiB, so that reply word 1 carries the whole
// address. A ticker thread advances it at the scenario's tick rate, and every request
// advances it as well. DRAVIK_SCENARIO names a scenario file for it (see sim/Scenario.h).
namespace Platform::Posix {

// Loads the driver when it is not loaded yet and counts one more handle. False when it cannot
// be loaded (no low memory, or a bad scenario file, which is reported on standard error).
bool OpenInProcessDriver(std::uint32_t flags);

// Counts one handle less; the last close unloads the driver when a delete-on-close open loaded it.
void CloseInProcessDriver();

// One control request: reply words 0 and 1.
void InProcessControl(std::uint32_t code, std::uint32_t argument, std::uint32_t& status, std::uint32_t& address);

}  // namespace Platform::Posix
