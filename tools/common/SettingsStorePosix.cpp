// SettingsStorePosix.cpp - the settings in the POSIX stand-in's registry file.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <utility>
#include <system_error>

#include "SettingsFile.h"
#include "SettingsStore.h"
#include "platform/registry/RegistryFilePosix.h"

namespace Tool {

const char* const SettingsPlaceName = "Registry file";

TRegistryView ReadSettingsRegistry() {
  TRegistryView view;
  view.Path = Platform::Posix::RegistryFilePath();
  // An empty path means that no place for the file could be worked out. The kind NotFound matters:
  // SaveMerged goes on after it but stops at other kinds.
  if (view.Path.empty()) {
    view.Error = Platform::TError(Platform::TErrorKind::NotFound,
                                  "no registry file: DRAVIK_REGISTRY, XDG_CONFIG_HOME and the home directory are all unknown");
    return view;
  }
  auto read = Platform::Posix::ReadRegistryFile(view.Path);
  if (!read)
    view.Error = std::move(read).Error();
  else
    view.Document = std::move(read.Value());
  return view;
}

namespace {

// Fits the platform's file lock to the store's interface. The lock is a member, so it lives
// exactly as long as this object, and the caller keeps the object until its save is done.
class TRegistryFileStoreLock final : public TSettingsStoreLock {
public:
  explicit TRegistryFileStoreLock(Platform::Posix::TRegistryFileLock lock) : FLock(std::move(lock)) {}
  std::optional<Platform::TError> SaveFailure() const override { return FLock.Failure(); }

private:
  Platform::Posix::TRegistryFileLock FLock;
};

}  // namespace

Platform::TResult<std::unique_ptr<TSettingsStoreLock>> LockSettingsStore() {
  // When the lock cannot be had, KM_TRY hands the error to the caller, so a returned object always
  // owns an acquired lock.
  Platform::Posix::TRegistryFileLock lock = KM_TRY(Platform::Posix::TRegistryFileLock::Acquire());
  return std::unique_ptr<TSettingsStoreLock>(std::make_unique<TRegistryFileStoreLock>(std::move(lock)));
}

std::string SettingsStorePath() { return Platform::Posix::RegistryFilePath(); }

std::string SettingsFileStamp(const std::string& path) {
  struct stat info{};
  // An empty path and any failure of stat give the same "", so an unreachable file looks like an
  // absent one.
  if (path.empty() || stat(path.c_str(), &info) != 0) return "";
  // The inode is included because a file replaced by renaming another over it is a different
  // inode, even if size and time happen to match. The text is meant for comparing with another
  // stamp, not for parsing.
  return std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + "/" +
         std::to_string(info.st_size) + "/" + std::to_string(info.st_ino);
}

// Explains one case only, a symbolic link into a folder that does not exist. The text starts with
// ": " so that it can be appended straight to a message.
std::string WhyNotSaved(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_symlink(path, error)) return "";
  // Follows a single link: if the target is itself a link, only the folder holding that second
  // link is checked.
  fs::path target = fs::read_symlink(path, error);
  if (error) return "";
  // A relative target counts from the link's own folder, not from the working directory: /a/link
  // to sub/reg means /a/sub/reg.
  if (target.is_relative()) target = fs::path(path).parent_path() / target;
  if (fs::is_directory(target.parent_path(), error)) return "";
  return ": it is a symbolic link to " + target.string() +
         ", whose folder does not exist (create the folder, or point the link elsewhere)";
}

}  // namespace Tool
