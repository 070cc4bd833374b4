// Win32Error.h - a Windows error code as one of our errors, with the system's text for it.
#pragma once

#include <windows.h>

#include <string>

#include "platform/base/Result.h"

namespace Platform::Win32 {

// The system's message for `code`, without the line end it carries: "Access denied." or "error 1234".
inline std::string ErrorText(DWORD code) {
  char buffer[512];
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                  MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
  while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' || buffer[length - 1] == ' ' ||
                        buffer[length - 1] == '.'))
    --length;
  if (length == 0) return "error " + std::to_string(code);
  return std::string(buffer, length) + " (error " + std::to_string(code) + ")";
}

// "what: <the system's text for code>".
inline TError FromCode(TErrorKind kind, const std::string& what, DWORD code) {
  return TError(kind, what + ": " + ErrorText(code));
}

// The same for the thread's last error.
inline TError FromLastError(TErrorKind kind, const std::string& what) { return FromCode(kind, what, ::GetLastError()); }

}  // namespace Platform::Win32
