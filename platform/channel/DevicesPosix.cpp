// DevicesPosix.cpp - the per-user device directory and low shared mappings of the POSIX stand-in.
#include "platform/channel/DevicesPosix.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000  // Linux 4.17; an older kernel takes it as a plain hint
#endif

namespace Platform::Posix {

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

constexpr std::uintptr_t FourGiB = std::uintptr_t{1} << 32;

// The hints start above the first megabyte, well clear of the null page, and go up in steps
// of one megabyte: a few tries find a hole in the sparse low range of a 64-bit process.
constexpr std::uintptr_t FirstHint = std::uintptr_t{1} << 20;
constexpr std::uintptr_t HintStep = std::uintptr_t{1} << 20;

bool FitsBelow4GiB(const void* address, std::size_t size) {
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  return start < FourGiB && size <= FourGiB - start;
}

int SharedFlags(int fd) { return fd < 0 ? MAP_SHARED | MAP_ANONYMOUS : MAP_SHARED; }

// The block kept after its handle closed (KeepClosedBlock). Constant-initialized, and never
// destroyed in a way that unmaps: the mapping lives until the process ends.
struct TKeptBlock {
  std::mutex Lock;
  void* Address = nullptr;
  std::size_t Size = 0;
};
constinit TKeptBlock Kept;

}  // namespace

std::string DeviceDirectoryPath() {
  if (std::string dir = Environment("DRAVIK_DEVICE_DIR"); !dir.empty()) return dir;
  if (std::string runtime = Environment("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime + "/dravik";
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  return (temp / ("dravik-" + std::to_string(static_cast<unsigned long>(geteuid())))).string();
}

TStatus CheckDeviceDirectory(const std::string& path) {
  struct stat info{};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return TError(TErrorKind::NotFound, "the device directory " + path + " does not exist");
    return TError::FromErrno(TErrorKind::Refused, "cannot examine the device directory " + path, errno);
  }
  const std::string refused = "the device directory " + path + " is refused: ";
  if (S_ISLNK(info.st_mode)) return TError(TErrorKind::Refused, refused + "it is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return TError(TErrorKind::Refused, refused + "it is not a directory");
  if (info.st_uid != geteuid())
    return TError(TErrorKind::Refused, refused + "it belongs to uid " + std::to_string(info.st_uid) + ", not to uid " +
                                           std::to_string(geteuid()));
  if ((info.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return TError(TErrorKind::Refused, refused + "its mode is " + mode + ", not 0700");
  }
  return {};
}

TStatus EnsureDeviceDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return TError::FromErrno(TErrorKind::Io, "cannot create the device directory " + path, errno);
  return CheckDeviceDirectory(path);
}

std::optional<std::string> DeviceFileName(std::string_view deviceName) {
  constexpr std::string_view prefix = "\\\\.\\";
  if (deviceName.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view name = deviceName.substr(prefix.size());
  if (name.empty() || name == "." || name == ".." || name.size() > 64) return std::nullopt;
  for (const char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    if (!plain) return std::nullopt;
  }
  return std::string(name);
}

TResult<void*> MapLowByHints(int fd, std::size_t size) {
  if (size == 0 || size > FourGiB - FirstHint) return TError(TErrorKind::Invalid, "no low mapping of that size");
  for (std::uintptr_t hint = FirstHint; hint <= FourGiB - size; hint += HintStep) {
    void* wanted = reinterpret_cast<void*>(hint);
    void* address = mmap(wanted, size, PROT_READ | PROT_WRITE, SharedFlags(fd) | MAP_FIXED_NOREPLACE, fd, 0);
    if (address == MAP_FAILED) {
      if (errno == EEXIST || errno == EPERM) continue;  // taken, or below what the system allows
      return TError::FromErrno(TErrorKind::Resource, "cannot map the block below 4 GiB", errno);
    }
    if (address == wanted) return address;
    munmap(address, size);  // placed elsewhere: a kernel without MAP_FIXED_NOREPLACE
  }
  return TError(TErrorKind::Resource, "cannot map the block below 4 GiB: no free range of " + std::to_string(size) +
                                          " bytes there");
}

TResult<void*> MapLow(int fd, std::size_t size) {
#if defined(MAP_32BIT)
  // The first 2 GiB, chosen by the kernel; when that range is full, the hints search the rest.
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, SharedFlags(fd) | MAP_32BIT, fd, 0);
  if (address != MAP_FAILED) {
    if (FitsBelow4GiB(address, size)) return address;
    munmap(address, size);
  }
#endif
  return MapLowByHints(fd, size);
}

void UnmapLow(void* address, std::size_t size) {
  if (address != nullptr) munmap(address, size);
}

void KeepClosedBlock(void* address, std::size_t size) {
  if (address == nullptr) return;
  // A private copy moved over the mapping in one step: the address never reads as unmapped.
  // Should there be no memory for the copy, the mapping itself stays as it is.
  void* copy = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy != MAP_FAILED) {
    std::memcpy(copy, address, size);
    if (mremap(copy, size, size, MREMAP_MAYMOVE | MREMAP_FIXED, address) == MAP_FAILED) munmap(copy, size);
  }
  void* replaced = nullptr;
  std::size_t replacedSize = 0;
  {
    std::lock_guard guard(Kept.Lock);
    replaced = Kept.Address;
    replacedSize = Kept.Size;
    Kept.Address = address;
    Kept.Size = size;
  }
  if (replaced != address) UnmapLow(replaced, replacedSize);
}

const char* RouteName(TDeviceRoute route) {
  switch (route) {
    case TDeviceRoute::Daemon: return "daemon";
    case TDeviceRoute::InProcess: return "in-process driver";
    case TDeviceRoute::NotADeviceName: return "not a device name";
    case TDeviceRoute::NoDaemon: return "no daemon";
    case TDeviceRoute::DirectoryRefused: return "device directory refused";
    case TDeviceRoute::DaemonRefused: return "daemon refused";
    case TDeviceRoute::InProcessFailed: return "in-process driver failed";
  }
  return "unknown route";
}

}  // namespace Platform::Posix
