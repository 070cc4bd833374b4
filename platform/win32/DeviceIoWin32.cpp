// DeviceIoWin32.cpp - the device operations on the real kernel32 and user32 calls.
#include <windows.h>

#include "platform/DeviceIo.h"

namespace Platform {

namespace {

HANDLE ToHandle(THandle handle) { return reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(handle)); }

THandle Win32CreateFile(const char* name, std::uint32_t access, std::uint32_t shareMode,
                        std::uint32_t disposition, std::uint32_t flags) {
  HANDLE handle = ::CreateFileA(name, access, shareMode, nullptr, disposition, flags, nullptr);
  return static_cast<THandle>(reinterpret_cast<UINT_PTR>(handle));
}

bool Win32DeviceIoControl(THandle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                          std::uint32_t outSize, std::uint32_t* returned) {
  DWORD count = 0;
  const BOOL ok = ::DeviceIoControl(ToHandle(handle), code, in, inSize, out, outSize, &count, nullptr);
  if (returned != nullptr) *returned = count;
  return ok != FALSE;
}

bool Win32CloseHandle(THandle handle) { return ::CloseHandle(ToHandle(handle)) != FALSE; }

int Win32MessageBox(std::uint32_t owner, const char* text, const char* caption, std::uint32_t type) {
  return ::MessageBoxA(reinterpret_cast<HWND>(static_cast<UINT_PTR>(owner)), text, caption, type);
}

constexpr TDeviceOps Win32Ops{Win32CreateFile, Win32DeviceIoControl, Win32CloseHandle, Win32MessageBox};

}  // namespace

const TDeviceOps& SystemDeviceOps() { return Win32Ops; }

}  // namespace Platform
