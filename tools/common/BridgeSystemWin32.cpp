// BridgeSystemWin32.cpp - the bridge's system calls on Windows.
// Its stop requests (the console's control events), pause, process id and private files.
#include <windows.h>
#include <aclapi.h>

#include <memory>

#include "BridgeSystem.h"
#include "platform/base/Win32Error.h"
#include "ConsoleControlWin32.h"

namespace Tool::Bridge::System {

using Platform::TError;
using Platform::TErrorKind;

namespace {

// Lives to the process's end: the bridge and the listener watch until they return.
std::unique_ptr<Tool::TConsoleControl>& Control() {
  static std::unique_ptr<Tool::TConsoleControl> control;
  return control;
}

// Whether an access-allowed entry's SID may hold a private file besides its owner: the
// system and the administrators reach every file anyway.
bool IsTrusted(PSID sid, PSID owner) {
  if (owner != nullptr && ::EqualSid(sid, owner)) return true;
  for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerSid}) {
    BYTE known[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof known;
    if (::CreateWellKnownSid(type, nullptr, known, &size) && ::EqualSid(sid, known)) return true;
  }
  return false;
}

}  // namespace

Platform::TStatus WatchStopRequests() {
  if (Control() != nullptr) return {};
  Control() = KM_TRY(Tool::TConsoleControl::Install());
  return {};
}

const char* const StopRequestNames = "Ctrl+C, Ctrl+Break or the console's close";

bool StopRequested() { return Control() != nullptr && Control()->Asked(); }

std::string StopRequestText() { return "Ctrl+C, Ctrl+Break or the console's close"; }

void Pause(int milliseconds) {
  if (milliseconds <= 0) return;
  if (Control() != nullptr)
    ::WaitForSingleObject(Control()->Event(), static_cast<DWORD>(milliseconds));
  else
    ::Sleep(static_cast<DWORD>(milliseconds));
}

long ProcessId() { return static_cast<long>(::GetCurrentProcessId()); }

Platform::TStatus CheckPrivateFile(const std::string& what, const std::string& path) {
  PSID owner = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code =
      ::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &acl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return Platform::Win32::FromCode(TErrorKind::Io, what + ": cannot read its access list", code);
  std::unique_ptr<void, decltype(&::LocalFree)> held(descriptor, &::LocalFree);
  const TError open(TErrorKind::Refused, what + ": users other than its owner may read or write it (grant it to its " +
                                             "owner alone: icacls \"" + path + "\" /inheritance:r /grant:r \"%USERNAME%:F\")");
  if (acl == nullptr) return open;  // no access list: everybody may do anything
  constexpr ACCESS_MASK ReadOrWrite = GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | FILE_READ_DATA | FILE_WRITE_DATA |
                                      FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER;
  for (DWORD index = 0; index < acl->AceCount; ++index) {
    void* entry = nullptr;
    if (!::GetAce(acl, index, &entry)) return Platform::Win32::FromLastError(TErrorKind::Io, what + ": its access list");
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & ReadOrWrite) == 0) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (!IsTrusted(sid, owner)) return open;
  }
  return {};
}

}  // namespace Tool::Bridge::System
