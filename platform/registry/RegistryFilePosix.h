// RegistryFilePosix.h - where the POSIX stand-in keeps the registry.
// One REGEDIT4 file, read whole and replaced whole.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/registry/RegEdit4.h"
#include "platform/base/Result.h"

// Every root key lives in one file, in sections "[HKEY_LOCAL_MACHINE\SOFTWARE\...]", in the
// format that the Windows registry editor exports and imports. Opening a key reads the file;
// a key's changes are written when it is closed, as one replacement of the whole file under a
// lock, so that a crash at any moment leaves either the old file or the new one, and two
// processes never mix their changes. A file that cannot be parsed is never written: its keys
// cannot be opened until it is mended.
namespace Platform::Posix {

// DRAVIK_REGISTRY when it is set, else $XDG_CONFIG_HOME/dravik/registry.reg, with ~/.config
// when XDG_CONFIG_HOME is unset or not an absolute path. Empty when there is no home directory.
// A symbolic link there is followed: the file it names is read and replaced, and created when
// it is missing but its folder exists; the link itself always stays. A link that another user
// may have planted (one not of this user in a sticky folder, or in one that others can write)
// is not followed: the key cannot be opened, and nothing is written.
std::string RegistryFilePath();

// Reads and parses the file at `path`: its document, or nothing when there is no file (yet).
// Errors name the file, and for text that is not REGEDIT4 the line and column.
TResult<std::optional<RegEdit4::TDocument>> ReadRegistryFile(const std::string& path);

// The lock of the registry file in use, held while this lives, so that what this thread reads
// of the file and what its keys commit meanwhile are one step for every other process: a read,
// a merge and a save that no other save can come between. This thread's commits take the lock
// no second time; other threads and processes wait for it, as for any commit. The lock is
// taken as a commit takes it: the file's folder is made when it is missing, and another
// holder is waited for up to 10 s.
class TRegistryFileLock {
public:
  static TResult<TRegistryFileLock> Acquire();
  TRegistryFileLock(TRegistryFileLock&&) noexcept;
  ~TRegistryFileLock();

  // The first failure of a key's opening or commit in this thread while the lock is held:
  // what kept the registry class's calls (which say only false) from their work.
  const std::optional<TError>& Failure() const;

private:
  TRegistryFileLock();
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Whether the registry file in use reads well (a missing one does); the error says what is
// wrong with it: the file, line, column and what.
TStatus CheckRegistryFile();

}  // namespace Platform::Posix
