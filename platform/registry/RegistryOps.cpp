// RegistryOps.cpp - selection of the registry operations table (the system's, or a test's).
#include "platform/registry/RegistryOps.h"

namespace Platform {

namespace {
// Constant-initialized: loading the library runs no code here.
const TRegistryOps* CurrentOps = nullptr;
}  // namespace

const TRegistryOps& RegistryOps() { return CurrentOps != nullptr ? *CurrentOps : SystemRegistryOps(); }

const TRegistryOps* ReplaceRegistryOps(const TRegistryOps* ops) {
  const TRegistryOps* previous = CurrentOps;
  CurrentOps = ops;
  return previous;
}

}  // namespace Platform
