// InProcessRegistrar.cpp - hands the in-process simulated driver to the device layer.
// It does so when a module carries it.
#include "InProcessDriver.h"

// Linked as an object into every module that embeds the simulated driver, so that it is part
// of the program whether or not anything names it: whole, or asked for by its one name
// (-u KmSimulatedDriverRegistrar, as the installed static libraries are). Registering stores
// one address while the program loads; the driver itself loads only when the library opens it.
extern "C" {
extern const bool KmSimulatedDriverRegistrar;
const bool KmSimulatedDriverRegistrar = Platform::RegisterSimulatedDriver(Sim::InProcess::DriverOps());
}
