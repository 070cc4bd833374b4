// SettingsStore.h - where the library's settings are read from.
// The stand-in's registry file, or the system registry.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/base/Result.h"
#include "platform/registry/RegEdit4.h"

namespace Tool {

// The settings' store as it reads now, as a REGEDIT4 document: on POSIX the registry file
// itself; on Windows the values of the settings' key in the system registry.
struct TRegistryView {
  std::string Path;                                      // the file, or the key on Windows
  std::optional<Platform::TError> Error;                 // why it cannot be read
  std::optional<Platform::RegEdit4::TDocument> Document;  // none when there is nothing yet
};

TRegistryView ReadSettingsRegistry();

// The store's place (the registry file, or the key), also when it cannot be read.
std::string SettingsStorePath();

// What Path is, for people: "Registry file", or "Registry key".
extern const char* const SettingsPlaceName;

// (SettingsFileStamp of SettingsFile.h is the backend's too.)

// Held while it lives: no other save of the settings by a program of ours comes between this
// process's read of the store, its merge and its save (SaveMerged). On POSIX it is the
// registry file's own lock, which every commit takes; on Windows a named mutex of the session.
class TSettingsStoreLock {
public:
  virtual ~TSettingsStoreLock() = default;
  // What kept a save under this lock from its work, when the backend knows.
  virtual std::optional<Platform::TError> SaveFailure() const = 0;
};
Platform::TResult<std::unique_ptr<TSettingsStoreLock>> LockSettingsStore();

// Why a save into `path` may have been refused, when the system tells: "" when it does not.
std::string WhyNotSaved(const std::string& path);

}  // namespace Tool
