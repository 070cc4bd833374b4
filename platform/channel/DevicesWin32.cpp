// DevicesWin32.cpp - the names of the daemon's objects, the user's SID, and kept block views.
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "PipeClientWin32.h"
#include "platform/channel/DevicesWin32.h"
#include "platform/base/Win32Error.h"

namespace Platform::Win32 {

namespace {

bool PlainName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

std::string Prefix(const std::string& sid, const std::string& space) { return "dravik." + sid + "." + space; }

std::atomic<void*> KeptView{nullptr};

}  // namespace

TResult<std::string> CheckDeviceSpace(const std::string& name) {
  if (!PlainName(name))
    return TError(TErrorKind::Invalid, "'" + name + "' is not a plain name (letters, digits, '.', '_', '-'; at most 64)");
  return name;
}

TResult<std::string> DeviceSpace() {
  const char* value = std::getenv("DRAVIK_DEVICE_DIR");
  if (value == nullptr || value[0] == '\0') return std::string("default");
  TResult<std::string> checked = CheckDeviceSpace(value);
  if (!checked) return TError(TErrorKind::Invalid, "DRAVIK_DEVICE_DIR " + checked.Error().Message);
  return checked;
}

std::string ProcessUserSid(std::uint32_t processId) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId);
  if (process == nullptr) return {};
  std::string sid;
  HANDLE token = nullptr;
  if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    sid = TokenUserSid(token);
    ::CloseHandle(token);
  }
  ::CloseHandle(process);
  return sid;
}

std::string TokenUserSid(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::string sid(text);
  ::LocalFree(text);
  return sid;
}

TResult<std::string> UserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return FromLastError(TErrorKind::Io, "cannot read this process's access token");
  std::string sid = TokenUserSid(token);
  ::CloseHandle(token);
  if (sid.empty()) return TError(TErrorKind::Io, "cannot read the user of this process's access token");
  return sid;
}

std::string PipeName(const std::string& sid, const std::string& space, const std::string& name) {
  return "\\\\.\\pipe\\" + Prefix(sid, space) + "." + name;
}

std::string BlockMappingName(const std::string& sid, const std::string& space, std::uint32_t generation) {
  return "Local\\" + Prefix(sid, space) + ".block." + std::to_string(generation);
}

std::string LockName(const std::string& sid, const std::string& space) { return "Local\\" + Prefix(sid, space) + ".lock"; }

std::string StopEventName(const std::string& sid, const std::string& space) {
  return "Local\\" + Prefix(sid, space) + ".stop";
}

void KeepClosedView(void* view) {
  if (view == nullptr) return;
  // The view is replaced by private memory at the same address with the same content: the
  // daemon's section is let go, what the library reads stays as it was.
  MEMORY_BASIC_INFORMATION info{};
  const SIZE_T size = ::VirtualQuery(view, &info, sizeof info) == sizeof info ? info.RegionSize : 0;
  std::vector<unsigned char> copy(static_cast<const unsigned char*>(view), static_cast<const unsigned char*>(view) + size);
  ::UnmapViewOfFile(view);
  void* kept = size != 0 ? ::VirtualAlloc(view, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) : nullptr;
  if (kept != nullptr) std::memcpy(kept, copy.data(), size);
  if (void* previous = KeptView.exchange(kept); previous != nullptr) ::VirtualFree(previous, 0, MEM_RELEASE);
}

const char* RouteName(TDeviceRoute route) {
  switch (route) {
    case TDeviceRoute::Driver: return "driver";
    case TDeviceRoute::Daemon: return "daemon";
    case TDeviceRoute::InProcess: return "in-process driver";
    case TDeviceRoute::NoDriver: return "no driver";
    case TDeviceRoute::DaemonRefused: return "daemon refused";
    case TDeviceRoute::InProcessFailed: return "in-process driver failed";
  }
  return "unknown";
}

}  // namespace Platform::Win32
