// PosixDevices.h - where the POSIX stand-in finds drivers: the per-user device directory and low mappings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// On POSIX a device name "\\.\NAME" resolves to NAME in a per-user device directory, where a
// driver daemon listens. The directory is DRAVIK_DEVICE_DIR when set, else
// $XDG_RUNTIME_DIR/dravik, else dravik-UID in the system's temporary directory. It is used only
// when it belongs to the user and has mode 0700: nobody else may plant a driver there.
namespace Platform::Posix {

// The device directory's path by the environment; it need not exist.
std::string DeviceDirectoryPath();

// True when `path` is a directory that belongs to the effective user and has mode 0700.
bool IsPrivateDirectory(const std::string& path);

// Creates the device directory with mode 0700 when it is missing. Empty on success,
// otherwise why it cannot be used.
std::string EnsureDeviceDirectory(const std::string& path);

// The NAME of "\\.\NAME", or nothing when `deviceName` has another form or NAME is not a plain
// file name (letters, digits, '.', '_', '-'; not "." or "..").
std::optional<std::string> DeviceFileName(std::string_view deviceName);

// Maps `size` bytes of shared memory (the file `fd`, or anonymous when fd is -1) at an address
// below 4 GiB, so that a 32-bit reply word can carry it. Null on failure.
void* MapLow(int fd, std::size_t size);
void UnmapLow(void* address, std::size_t size);

}  // namespace Platform::Posix
