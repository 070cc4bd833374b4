// DeviceIo.cpp - selection of the device operations table (the system's, or a test's).
#include "platform/channel/DeviceIo.h"

namespace Platform {

namespace {
// Constant-initialized: loading the library runs no code here.
const TDeviceOps* CurrentOps = nullptr;
}  // namespace

const TDeviceOps& DeviceOps() { return CurrentOps != nullptr ? *CurrentOps : SystemDeviceOps(); }

const TDeviceOps* ReplaceDeviceOps(const TDeviceOps* ops) {
  const TDeviceOps* previous = CurrentOps;
  CurrentOps = ops;
  return previous;
}

}  // namespace Platform
