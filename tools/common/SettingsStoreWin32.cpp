// SettingsStoreWin32.cpp - the settings in the system registry.
// The values of the library's key, read as a REGEDIT4 document.
#include <windows.h>

#include <memory>
#include <vector>

#include "SettingsFile.h"
#include "SettingsStore.h"
#include "platform/base/Win32Error.h"

namespace Tool {

namespace RegEdit4 = Platform::RegEdit4;

namespace {

// Reads the settings key of the registry into a document of REGEDIT4 entries and guards saves with
// a named mutex. ReadSettingsRegistry hands out the document only when the whole enumeration
// succeeded. LockSettingsStore returns an object that holds the mutex until it is destroyed, so a
// caller keeps it for the length of a save. SettingsFileStamp lets a caller notice, from the key's
// write time, that the settings changed.
constexpr const char* KeyPath = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK";
constexpr const char* SubKey = "SOFTWARE\\Corvane\\DRAVIK";

}  // namespace

const char* const SettingsPlaceName = "Registry key";

TRegistryView ReadSettingsRegistry() {
  TRegistryView view;
  view.Path = KeyPath;
  HKEY key = nullptr;
  const LONG opened = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, SubKey, 0, KEY_READ, &key);
  // A missing key is no error: the view returns with its path alone, so a caller tells it from a
  // failed read by Error being unset.
  if (opened == ERROR_FILE_NOT_FOUND) return view;  // nothing saved yet
  if (opened != ERROR_SUCCESS) {
    view.Error = Platform::Win32::FromCode(Platform::TErrorKind::Io, std::string("cannot open ") + KeyPath,
                                           static_cast<DWORD>(opened));
    return view;
  }
  RegEdit4::TDocument document;
  RegEdit4::TEntry header;
  header.Kind = RegEdit4::TEntryKind::Header;
  document.Entries.push_back(header);
  RegEdit4::TEntry keyEntry;
  keyEntry.Kind = RegEdit4::TEntryKind::Key;
  keyEntry.KeyPath = KeyPath;
  document.Entries.push_back(keyEntry);
  for (DWORD index = 0;; ++index) {
    char name[256];
    // The size goes in as the buffer's capacity and comes back as the name's length without its
    // terminator, so it is set anew for each value.
    DWORD nameSize = sizeof name;
    DWORD type = 0;
    std::vector<std::uint8_t> data(4096);
    DWORD dataSize = static_cast<DWORD>(data.size());
    const LONG read = ::RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data.data(), &dataSize);
    if (read == ERROR_NO_MORE_ITEMS) break;
    if (read == ERROR_MORE_DATA) continue;  // no value of the library's is that large: not one it reads
    if (read != ERROR_SUCCESS) {
      view.Error = Platform::Win32::FromCode(Platform::TErrorKind::Io, std::string("cannot read ") + KeyPath,
                                             static_cast<DWORD>(read));
      break;
    }
    RegEdit4::TEntry value;
    value.Kind = RegEdit4::TEntryKind::Value;
    value.KeyPath = KeyPath;
    value.Name.assign(name, nameSize);
    value.Type = type;
    // Cut from the 4096 bytes of the buffer to those the value has: a REG_DWORD leaves 4.
    data.resize(dataSize);
    value.Data = std::move(data);
    document.Entries.push_back(std::move(value));
  }
  ::RegCloseKey(key);
  if (!view.Error) view.Document = std::move(document);
  return view;
}

namespace {

// One mutex of the session for every save of the settings by our programs.
class TNamedMutexLock final : public TSettingsStoreLock {
public:
  explicit TNamedMutexLock(HANDLE mutex) : FMutex(mutex) {}
  // Only the thread that owns a mutex can release it, so the lock must be destroyed on the thread
  // that took it.
  ~TNamedMutexLock() override {
    ::ReleaseMutex(FMutex);
    ::CloseHandle(FMutex);
  }
  TNamedMutexLock(const TNamedMutexLock&) = delete;
  TNamedMutexLock& operator=(const TNamedMutexLock&) = delete;
  std::optional<Platform::TError> SaveFailure() const override { return std::nullopt; }

private:
  HANDLE FMutex;
};

}  // namespace

Platform::TResult<std::unique_ptr<TSettingsStoreLock>> LockSettingsStore() {
  // FALSE leaves the mutex unowned, also when this call made it; ownership comes from the wait
  // below alone.
  HANDLE mutex = ::CreateMutexA(nullptr, FALSE, "Local\\DravikSettingsSave");
  if (mutex == nullptr)
    return Platform::Win32::FromCode(Platform::TErrorKind::Io, "cannot make the settings' save lock", ::GetLastError());
  const DWORD waited = ::WaitForSingleObject(mutex, 10000);
  // WAIT_ABANDONED also grants ownership: a holder ended without releasing the mutex, and the next
  // save may go on.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    ::CloseHandle(mutex);
    return Platform::TError(Platform::TErrorKind::Busy, "another program's save of the settings holds their lock");
  }
  return std::unique_ptr<TSettingsStoreLock>(std::make_unique<TNamedMutexLock>(mutex));
}

std::string SettingsStorePath() { return KeyPath; }

// The key's last write time: every save writes it.
std::string SettingsFileStamp(const std::string& /*path*/) {
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, SubKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  FILETIME written{};
  const LONG queried = ::RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, &written);
  ::RegCloseKey(key);
  if (queried != ERROR_SUCCESS) return "";
  // The two halves are not padded, so stamps serve only to be compared for equality: as text,
  // "5.10" sorts before "5.9".
  return std::to_string(written.dwHighDateTime) + "." + std::to_string(written.dwLowDateTime);
}

std::string WhyNotSaved(const std::string& /*path*/) { return ""; }

}  // namespace Tool
