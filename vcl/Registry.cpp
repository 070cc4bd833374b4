// Registry.cpp - the registry class TRegistry on the platform's registry operations.
#include "vcl/Registry.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace Vcl {

namespace {

// Registry types outside these four become rdUnknown, which ReadBinaryData still accepts as raw
// bytes.
TRegDataType DataTypeOf(std::uint32_t type) {
  switch (type) {
    case Platform::RegSz: return rdString;
    case Platform::RegExpandSz: return rdExpandString;
    case Platform::RegDword: return rdInteger;
    case Platform::RegBinary: return rdBinary;
    default: return rdUnknown;
  }
}

// Paths carry no backslash at either end.
std::string Trimmed(const std::string& path) {
  // For example, "\A\B\" gives "A\B". A path of backslashes alone gives an empty string, since
  // begin stops at end.
  std::size_t begin = 0;
  std::size_t end = path.size();
  while (begin < end && path[begin] == '\\') ++begin;
  while (end > begin && path[end - 1] == '\\') --end;
  return path.substr(begin, end - begin);
}

}  // namespace

TRegistry::TRegistry() = default;

TRegistry::~TRegistry() { CloseKey(); }

// The open key is closed before the root changes, because its handle and path belong to the old
// root. Setting the same root again leaves the key open.
void TRegistry::SetRootKey(Platform::TRootKey value) {
  if (value == FRootKey) return;
  CloseKey();
  FRootKey = value;
}

// The leading backslash must be looked at before trimming removes it. With "A\B" open, "C" gives
// "A\B\C", "\C" gives "C", and an empty key gives "A\B" itself.
std::string TRegistry::FullPath(const std::string& key) const {
  const bool relative = key.empty() || key.front() != '\\';
  std::string path = Trimmed(key);
  if (relative && FCurrentKey != 0 && !FCurrentPath.empty()) path = path.empty() ? FCurrentPath : FCurrentPath + '\\' + path;
  return path;
}

// The new key is opened before the old one is closed. A failure therefore leaves the old key open
// and current, and FullPath can still use its path.
bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
  try {
    const std::string path = FullPath(key);
    Platform::TKeyHandle opened = 0;
    // A zero handle counts as failure, because zero in FCurrentKey means that no key is open.
    if (!Platform::RegistryOps().OpenKey(FRootKey, path.c_str(), canCreate, &opened) || opened == 0) return false;
    CloseKey();
    FCurrentKey = opened;
    FCurrentPath = path;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The handle and path are cleared even when the platform reports a failure, so the object never
// tries to close the same handle again.
bool TRegistry::CloseKey() {
  if (FCurrentKey == 0) return true;
  const bool kept = Platform::RegistryOps().CloseKey(FCurrentKey);
  FCurrentKey = 0;
  FCurrentPath.clear();
  return kept;
}

bool TRegistry::DeleteKey(const std::string& key) {
  try {
    const std::string path = FullPath(key);
    // An empty path would mean the root itself, so it is refused before the platform is asked.
    if (path.empty()) return false;
    return Platform::RegistryOps().DeleteKey(FRootKey, path.c_str());
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool TRegistry::DeleteValue(const std::string& name) {
  return FCurrentKey != 0 && Platform::RegistryOps().DeleteValue(FCurrentKey, name.c_str());
}

bool TRegistry::ValueExists(const std::string& name) {
  TRegDataInfo info;
  return GetDataInfo(name, info);
}

bool TRegistry::GetDataInfo(const std::string& valueName, TRegDataInfo& value) {
  // Reset first, so that on failure the caller finds rdUnknown and size 0 and not an earlier
  // answer.
  value = TRegDataInfo{};
  if (FCurrentKey == 0) return false;
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // A null buffer of length 0 asks for the type and size alone.
  if (!Platform::RegistryOps().QueryValue(FCurrentKey, valueName.c_str(), &type, nullptr, 0, &size)) return false;
  // A size beyond what an int holds cannot be a value that this class could read anyway.
  if (size > static_cast<std::uint32_t>(INT32_MAX)) return false;
  value.RegData = DataTypeOf(type);
  value.DataSize = static_cast<int>(size);
  return true;
}

// An existing value without data gives 0, which differs from the -1 for an absent one.
int TRegistry::GetDataSize(const std::string& valueName) {
  TRegDataInfo info;
  return GetDataInfo(valueName, info) ? info.DataSize : -1;
}

// Asks for type and size first, then reads the bytes into a local copy, and touches the caller's
// buffer only once all of it has arrived.
int TRegistry::ReadBinaryData(const std::string& name, void* buffer, int bufSize) {
  if (FCurrentKey == 0) return 0;
  try {
    const Platform::TRegistryOps& ops = Platform::RegistryOps();
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    if (!ops.QueryValue(FCurrentKey, name.c_str(), &type, nullptr, 0, &size)) return 0;
    const TRegDataType kind = DataTypeOf(type);
    // A negative bufSize counts as no room, so only an empty value fits. With bufSize 16, a value
    // of 16 bytes is read and one of 17 gives -1.
    const std::uint32_t room = bufSize > 0 ? static_cast<std::uint32_t>(bufSize) : 0;
    if ((kind != rdBinary && kind != rdUnknown) || size > room || (buffer == nullptr && size > 0)) return -1;
    // Read into a copy first: a value that changed since its size was asked for is left out,
    // and the caller's buffer keeps what it held.
    std::vector<std::uint8_t> data(size);
    std::uint32_t typeNow = 0;
    std::uint32_t sizeNow = 0;
    if (!ops.QueryValue(FCurrentKey, name.c_str(), &typeNow, data.data(), size, &sizeNow)) return 0;
    // A type or size that differs from the first query means the value was changed between the two
    // calls, so the copy is dropped.
    if (typeNow != type || sizeNow != size) return -1;
    if (size > 0) std::memcpy(buffer, data.data(), size);
    return static_cast<int>(size);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

bool TRegistry::WriteBinaryData(const std::string& name, const void* buffer, int bufSize) {
  // A null buffer is accepted only with bufSize 0, which stores an empty value. The negative check
  // also keeps the cast below from turning -1 into a huge length.
  if (FCurrentKey == 0 || bufSize < 0 || (buffer == nullptr && bufSize > 0)) return false;
  return Platform::RegistryOps().SetValue(FCurrentKey, name.c_str(), Platform::RegBinary, buffer,
                                          static_cast<std::uint32_t>(bufSize));
}

}  // namespace Vcl
