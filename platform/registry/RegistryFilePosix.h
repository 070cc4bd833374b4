// RegistryFilePosix.h - where the POSIX stand-in keeps the registry: one REGEDIT4 file, read whole and replaced whole.
#pragma once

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
// it is missing but its folder exists; the link itself always stays.
std::string RegistryFilePath();

// Reads and parses the file at `path`: its document, or nothing when there is no file (yet).
// Errors name the file, and for text that is not REGEDIT4 the line and column.
TResult<std::optional<RegEdit4::TDocument>> ReadRegistryFile(const std::string& path);

// Whether the registry file in use reads well (a missing one does); the error says what is
// wrong with it: the file, line, column and what.
TStatus CheckRegistryFile();

}  // namespace Platform::Posix
