// UserSecurityWin32.h - security attributes that give the current user access to a named object.
// Nobody else gets that access.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "platform/base/Result.h"
#include "platform/base/Win32Error.h"

namespace Sim::Win32 {

// A security descriptor whose owner is the user of this process and whose DACL allows that
// user all access and grants nothing to anybody else: another user's open is refused by the
// system. For the daemon's pipes, its block mappings, its lock and its stop event.
class TUserOnlySecurity {
public:
  static Platform::TResult<std::unique_ptr<TUserOnlySecurity>> Create() {
    std::unique_ptr<TUserOnlySecurity> made(new TUserOnlySecurity);
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
      return Platform::Win32::FromLastError(Platform::TErrorKind::Io, "cannot read this process's access token");
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    made->FUser.resize(size);
    const BOOL read = size != 0 && ::GetTokenInformation(token, TokenUser, made->FUser.data(), size, &size);
    ::CloseHandle(token);
    if (!read) return Platform::Win32::FromLastError(Platform::TErrorKind::Io, "cannot read the user of this process");
    PSID sid = reinterpret_cast<TOKEN_USER*>(made->FUser.data())->User.Sid;
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
    made->FAcl.resize(aclSize);
    ACL* acl = reinterpret_cast<ACL*>(made->FAcl.data());
    if (!::InitializeAcl(acl, aclSize, ACL_REVISION) || !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !::InitializeSecurityDescriptor(&made->FDescriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&made->FDescriptor, sid, FALSE) ||
        !::SetSecurityDescriptorDacl(&made->FDescriptor, TRUE, acl, FALSE))
      return Platform::Win32::FromLastError(Platform::TErrorKind::Io, "cannot build the daemon's security descriptor");
    made->FAttributes.nLength = sizeof made->FAttributes;
    made->FAttributes.lpSecurityDescriptor = &made->FDescriptor;
    made->FAttributes.bInheritHandle = FALSE;
    return made;
  }

  SECURITY_ATTRIBUTES* Attributes() { return &FAttributes; }

private:
  TUserOnlySecurity() = default;

  std::vector<unsigned char> FUser;  // TOKEN_USER, which holds the SID that the rest points to
  std::vector<unsigned char> FAcl;
  SECURITY_DESCRIPTOR FDescriptor{};
  SECURITY_ATTRIBUTES FAttributes{};
};

}  // namespace Sim::Win32
