// Registry.h - the class library's registry class TRegistry, on the platform's registry operations.
#pragma once

#include <string>

#include "platform/registry/RegistryOps.h"

// TRegistry is an access object for one key at a time: create it, set its root, open a key,
// read and write values, close the key and free it (here: let it go out of scope). It speaks
// the class library's manner. Where the class library raises an exception (a value of another
// type, a write without an open key), this one reports the failure in its result instead: the
// driver interface must never throw.
namespace Vcl {

// A value's kind as GetDataInfo reports it.
enum TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

struct TRegDataInfo {
  TRegDataType RegData = rdUnknown;
  int DataSize = 0;
};

class TRegistry {
public:
  // Create: root HKEY_CURRENT_USER, no key open.
  TRegistry();
  // Free: closes the open key first.
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  Platform::TRootKey GetRootKey() const { return FRootKey; }
  // Closes the open key when the root changes.
  void SetRootKey(Platform::TRootKey value);

  // The open key's path under the root; empty when none is open.
  const std::string& GetCurrentPath() const { return FCurrentPath; }
  bool HasCurrentKey() const { return FCurrentKey != 0; }

  // Opens `key`, creating it (and its parents) when `canCreate` and it is missing; true on
  // success. A key that begins with a backslash is a path from the root; any other is below
  // the open key, or the root when none is open. A key opened closes the one open before.
  bool OpenKey(const std::string& key, bool canCreate);
  // Closes the open key, if any; its changes are kept. False when the platform could not keep
  // them (on POSIX a key's changes reach the file here); true with no key open. (The class
  // library's CloseKey returns nothing: callers that ignore the result are as there.)
  bool CloseKey();

  // Deletes a key that has no subkeys (a path as for OpenKey); true on success.
  bool DeleteKey(const std::string& key);
  // Deletes a value of the open key; true when it was there.
  bool DeleteValue(const std::string& name);

  // True when the open key has the value.
  bool ValueExists(const std::string& name);
  // The value's kind and size; false when there is no key open or no such value.
  bool GetDataInfo(const std::string& valueName, TRegDataInfo& value);
  // The value's size in bytes; -1 when it is absent.
  int GetDataSize(const std::string& valueName);

  // Copies a binary (or unknown-kind) value of at most `bufSize` bytes into `buffer` and returns
  // its size. An absent value gives 0; a value of another kind or a larger one gives -1 (where
  // the class library raises). The buffer is untouched unless the whole value was copied.
  int ReadBinaryData(const std::string& name, void* buffer, int bufSize);
  // Stores `bufSize` bytes as a binary value of the open key; false when no key is open or the
  // platform refused it (where the class library raises).
  bool WriteBinaryData(const std::string& name, const void* buffer, int bufSize);

private:
  // A path under the root for `key`, as OpenKey reads it.
  std::string FullPath(const std::string& key) const;

  Platform::TRootKey FRootKey = Platform::TRootKey::CurrentUser;
  Platform::TKeyHandle FCurrentKey = 0;
  std::string FCurrentPath;
};

}  // namespace Vcl
