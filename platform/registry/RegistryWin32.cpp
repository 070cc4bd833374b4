// RegistryWin32.cpp - the registry operations on the real advapi32 calls.
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/registry/RegistryOps.h"

namespace Platform {

namespace {

HKEY RootHandle(TRootKey root) {
  // The predefined keys are the sign-extended numbers, as <windows.h> defines them.
  return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(root))));
}

HKEY KeyOf(TKeyHandle key) { return reinterpret_cast<HKEY>(key); }

bool Win32OpenKey(TRootKey root, const char* path, bool canCreate, TKeyHandle* key) {
  if (path == nullptr || key == nullptr) return false;
  HKEY opened = nullptr;
  LONG status;
  if (canCreate) {
    DWORD disposition = 0;
    status = ::RegCreateKeyExA(RootHandle(root), path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                               &opened, &disposition);
  } else {
    status = ::RegOpenKeyExA(RootHandle(root), path, 0, KEY_ALL_ACCESS, &opened);
  }
  if (status != ERROR_SUCCESS || opened == nullptr) return false;
  *key = reinterpret_cast<TKeyHandle>(opened);
  return true;
}

bool Win32QueryValue(TKeyHandle key, const char* name, std::uint32_t* type, void* data, std::uint32_t capacity,
                     std::uint32_t* size) {
  if (name == nullptr) return false;
  DWORD valueType = 0;
  DWORD length = 0;
  if (::RegQueryValueExA(KeyOf(key), name, nullptr, &valueType, nullptr, &length) != ERROR_SUCCESS) return false;
  if (data != nullptr && capacity >= length) {
    // The call may scribble on a buffer that turns out too small (the value grew meanwhile),
    // so it reads into a copy, and the caller's buffer gets only a whole value.
    std::vector<BYTE> copy(static_cast<std::size_t>(length) + 1);
    DWORD copyLength = length;
    DWORD copyType = 0;
    const LONG status = ::RegQueryValueExA(KeyOf(key), name, nullptr, &copyType, copy.data(), &copyLength);
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return false;  // gone meanwhile
    valueType = copyType;
    length = copyLength;
    if (status == ERROR_SUCCESS && length <= capacity && length > 0) std::memcpy(data, copy.data(), length);
  }
  if (type != nullptr) *type = valueType;
  if (size != nullptr) *size = length;
  return true;
}

bool Win32SetValue(TKeyHandle key, const char* name, std::uint32_t type, const void* data, std::uint32_t size) {
  if (name == nullptr) return false;
  static const BYTE Nothing = 0;
  const BYTE* bytes = data != nullptr ? static_cast<const BYTE*>(data) : &Nothing;
  return ::RegSetValueExA(KeyOf(key), name, 0, type, bytes, size) == ERROR_SUCCESS;
}

bool Win32DeleteValue(TKeyHandle key, const char* name) {
  return name != nullptr && ::RegDeleteValueA(KeyOf(key), name) == ERROR_SUCCESS;
}

bool Win32DeleteKey(TRootKey root, const char* path) {
  return path != nullptr && *path != '\0' && ::RegDeleteKeyA(RootHandle(root), path) == ERROR_SUCCESS;
}

bool Win32CloseKey(TKeyHandle key) { return ::RegCloseKey(KeyOf(key)) == ERROR_SUCCESS; }

constexpr TRegistryOps Win32Ops{Win32OpenKey, Win32QueryValue, Win32SetValue, Win32DeleteValue, Win32DeleteKey,
                                Win32CloseKey};

}  // namespace

const TRegistryOps& SystemRegistryOps() { return Win32Ops; }

}  // namespace Platform
