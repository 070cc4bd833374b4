// InProcessDriver.h - the simulated driver loaded into the application's own process.
// As the device layer's seam calls it.
#pragma once

#include "platform/channel/SimulatedDriver.h"

// What the library's device name opens when no driver or daemon answers it and DRAVIK_SIMULATE=1
// ("\\.\DRAVIK.VXD" on POSIX, "\\.\DRAVIK", the second name, on Windows): the simulated
// driver's core, run inside this process the way Windows loads a driver file on the first
// open of its name. Its block is mapped below 4 GiB, so that reply word 1 carries the whole
// address. A ticker thread advances it at the scenario's tick rate, and every request
// advances it as well. DRAVIK_SCENARIO names a scenario file for it (see sim/Scenario.h).
//
// A driver that cannot load (a bad scenario, no low memory, no thread for its ticker) did not
// open, and nothing of it stays behind. After its last delete-on-close handle has gone, its
// last block stays mapped for an RTD that the library keeps (BlockMemory.h).
namespace Sim::InProcess {

// The operations that the registrar (InProcessRegistrar.cpp) hands to the stand-in.
const Platform::TSimulatedDriverOps& DriverOps();

}  // namespace Sim::InProcess
