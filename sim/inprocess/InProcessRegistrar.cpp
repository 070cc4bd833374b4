// InProcessRegistrar.cpp - hands the in-process simulated driver to the device layer when a module carries it.
#include "InProcessDriver.h"

// Linked as an object into every module that embeds the simulated driver, so that it is part
// of the program whether or not anything names it. Registering stores one address while the
// program loads; the driver itself loads only when the library opens it.
namespace {

[[maybe_unused]] const bool Registered = Platform::RegisterSimulatedDriver(Sim::InProcess::DriverOps());

}  // namespace
