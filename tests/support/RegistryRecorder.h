// RegistryRecorder.h - records the registry calls that reach the platform.
// Passing them on to the real ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/registry/RegistryOps.h"

namespace Testing {

// While it lives, the registry operations go through this recorder to the system's table.
// Only one may live at a time.
class TRegistryRecorder {
public:
  struct TOpen {
    Platform::TRootKey Root;
    std::string Path;
    bool CanCreate;
  };
  struct TWrite {
    std::string Name;
    std::uint32_t Type;
    std::vector<std::uint8_t> Data;
  };

  TRegistryRecorder();
  ~TRegistryRecorder();
  TRegistryRecorder(const TRegistryRecorder&) = delete;
  TRegistryRecorder& operator=(const TRegistryRecorder&) = delete;

  // Script: OpenKey fails without reaching the platform; OnOpen runs at every OpenKey. The
  // write of the value FailWriteOf is refused without reaching it; with FailClose, CloseKey
  // says that the key's changes could not be kept (after the platform's close).
  bool FailOpen = false;
  std::string FailWriteOf;
  bool FailClose = false;
  std::function<void(const TOpen&)> OnOpen;

  // Record.
  std::vector<TOpen> Opens;
  std::vector<std::string> Queries;
  std::vector<TWrite> Writes;
  int Closes = 0;

  std::vector<std::string> WrittenNames() const;

private:
  const Platform::TRegistryOps* FPrevious;
};

}  // namespace Testing
