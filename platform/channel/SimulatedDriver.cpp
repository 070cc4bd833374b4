// SimulatedDriver.cpp - the registration of the simulated driver that a module carries.
#include "platform/channel/SimulatedDriver.h"

namespace Platform {

namespace {
// Constant-initialized: the registrar of a simulated driver sets it while the program loads.
constinit const TSimulatedDriverOps* RegisteredDriver = nullptr;
}  // namespace

bool RegisterSimulatedDriver(const TSimulatedDriverOps& ops) {
  RegisteredDriver = &ops;
  return true;
}

const TSimulatedDriverOps* SimulatedDriver() { return RegisteredDriver; }

}  // namespace Platform
