// DeviceIo.h - the four operations of the platform that the driver channel uses.
// As one replaceable table.
#pragma once

#include <cstdint>

// The driver channel opens the driver by device name, sends it control requests, closes it,
// and tells the user about a failure at load. On Windows these are the kernel32 and user32
// calls; on POSIX they are our stand-in (device directory, simulated driver, standard error).
// Tests put a scripted fake in their place. Each operation takes the arguments of the Win32
// call that it stands for, so that a fake can check them.
namespace Platform {

using THandle = std::uint32_t;  // 32 bits on every target
inline constexpr THandle InvalidHandle = 0xFFFFFFFFu;

inline constexpr std::uint32_t GenericRead = 0x80000000u;
inline constexpr std::uint32_t FileFlagDeleteOnClose = 0x04000000u;
inline constexpr std::uint32_t MbOk = 0;

struct TDeviceOps {
  // CreateFileA(name, access, shareMode, no security attributes, disposition, flags, no template).
  THandle (*CreateFile)(const char* name, std::uint32_t access, std::uint32_t shareMode,
                        std::uint32_t disposition, std::uint32_t flags);
  // DeviceIoControl(handle, code, in, inSize, out, outSize, returned, no overlapped structure).
  bool (*DeviceIoControl)(THandle handle, std::uint32_t code, void* in, std::uint32_t inSize,
                          void* out, std::uint32_t outSize, std::uint32_t* returned);
  // CloseHandle(handle).
  bool (*CloseHandle)(THandle handle);
  // MessageBoxA(owner, text, caption, type); returns once the user has dismissed it.
  int (*MessageBox)(std::uint32_t owner, const char* text, const char* caption, std::uint32_t type);
};

// The table of this target's platform: Win32 on Windows, the stand-in on POSIX.
const TDeviceOps& SystemDeviceOps();

// The table in use: the system's unless a test has put another in its place.
const TDeviceOps& DeviceOps();

// Puts `ops` in place of the table in use and returns the one it replaces; null restores
// the system's table. For tests, and for a program whose load must open no driver or say
// nothing of a missing one; not thread-safe.
const TDeviceOps* ReplaceDeviceOps(const TDeviceOps* ops);

// Whether the driver behind an open handle is still there, for tools that stay running. A
// system's driver never goes away under its handle; a daemon may, and then its end of the
// connection (the socket on POSIX, the pipe on Windows) is closed, which this tells without a
// request: one look at the connection, no message sent. (The library's next request on the
// handle reaches the daemon that serves the name by then, and its reply brings that daemon's
// block.) Of the system's backend, whatever table a test put in place.
enum class TDriverPresence {
  Present,    // a daemon's connection that is open, or one with a request under way
  Gone,       // the daemon closed its end (it stopped or was killed), or the connection broke
  NotADaemon  // the system's driver, the in-process driver, or no such handle
};
TDriverPresence DriverPresence(THandle handle);

}  // namespace Platform
