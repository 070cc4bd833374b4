// RegistryOps.h - the registry calls of the platform that the registry class uses.
// As one replaceable table.
#pragma once

#include <cstdint>

// On Windows these are the advapi32 calls under the predefined root keys; on POSIX they are
// our stand-in, which keeps the registry in a REGEDIT4 file (see RegistryFilePosix.h). Tests may
// put a recording or scripted table in their place. Each operation takes the arguments of
// the Win32 call that it stands for.
namespace Platform {

// The predefined root keys, by their Win32 numbers.
enum class TRootKey : std::uint32_t {
  ClassesRoot = 0x80000000u,
  CurrentUser = 0x80000001u,
  LocalMachine = 0x80000002u,
  Users = 0x80000003u,
  CurrentConfig = 0x80000005u,
};

// Value types by their Win32 numbers.
inline constexpr std::uint32_t RegNone = 0;
inline constexpr std::uint32_t RegSz = 1;
inline constexpr std::uint32_t RegExpandSz = 2;
inline constexpr std::uint32_t RegBinary = 3;
inline constexpr std::uint32_t RegDword = 4;
inline constexpr std::uint32_t RegMultiSz = 7;

// An open key of the backend; 0 is none.
using TKeyHandle = std::uintptr_t;

struct TRegistryOps {
  // RegCreateKeyExA (canCreate) or RegOpenKeyExA of `path` (backslashes, no leading one)
  // under `root`, with all access. True and *key set on success.
  bool (*OpenKey)(TRootKey root, const char* path, bool canCreate, TKeyHandle* key);
  // RegQueryValueExA: false when the value is absent. Otherwise sets *type and *size, and
  // copies the data into `data` when `data` is not null and `capacity` bytes hold all of it;
  // `data` is left untouched in every other case.
  bool (*QueryValue)(TKeyHandle key, const char* name, std::uint32_t* type, void* data, std::uint32_t capacity,
                     std::uint32_t* size);
  // RegSetValueExA: stores `size` bytes as the named value of that type, replacing any other.
  bool (*SetValue)(TKeyHandle key, const char* name, std::uint32_t type, const void* data, std::uint32_t size);
  // RegDeleteValueA.
  bool (*DeleteValue)(TKeyHandle key, const char* name);
  // RegDeleteKeyA of a key that has no subkeys.
  bool (*DeleteKey)(TRootKey root, const char* path);
  // RegCloseKey. On POSIX this is where the key's changes reach the file; false when they
  // could not.
  bool (*CloseKey)(TKeyHandle key);
};

// The table of this target's platform: advapi32 on Windows, the file on POSIX.
const TRegistryOps& SystemRegistryOps();

// The table in use: the system's unless a test has put another in its place.
const TRegistryOps& RegistryOps();

// Puts `ops` in place of the table in use and returns the one it replaces; null restores the
// system's table. For tests; not thread-safe.
const TRegistryOps* ReplaceRegistryOps(const TRegistryOps* ops);

}  // namespace Platform
