// RegistryFile.h - where the POSIX stand-in keeps the registry: one REGEDIT4 file, read whole and replaced whole.
#pragma once

#include <optional>
#include <string>

#include "platform/RegEdit4.h"

// Every root key lives in one file, in sections "[HKEY_LOCAL_MACHINE\SOFTWARE\...]", in the
// format that the Windows registry editor exports and imports. Opening a key reads the file;
// a key's changes are written when it is closed, as one replacement of the whole file under a
// lock, so that a crash at any moment leaves either the old file or the new one, and two
// processes never mix their changes. A file that cannot be parsed is never written: its keys
// cannot be opened until it is mended.
namespace Platform::Posix {

// DRAVIK_REGISTRY when it is set, else $XDG_CONFIG_HOME/dravik/registry.reg, with ~/.config
// when XDG_CONFIG_HOME is unset or not an absolute path. Empty when there is no home directory.
std::string RegistryFilePath();

struct TRegistryFileRead {
  bool Missing = false;                         // there is no file (yet)
  std::optional<RegEdit4::TDocument> Document;  // the file's content, when it reads well
  RegEdit4::TError Error;                       // otherwise, what is wrong, naming the file
};

// Reads and parses the file at `path`.
TRegistryFileRead ReadRegistryFile(const std::string& path);

// What is wrong with the registry file in use (file, line, column, what), or nothing when it
// reads well or is missing.
std::optional<RegEdit4::TError> RegistryFileError();

}  // namespace Platform::Posix
