// PosixDevices.cpp - the per-user device directory and low shared mappings of the POSIX stand-in.
#include "platform/PosixDevices.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace Platform::Posix {

namespace {
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}
}  // namespace

std::string DeviceDirectoryPath() {
  if (std::string dir = Environment("DRAVIK_DEVICE_DIR"); !dir.empty()) return dir;
  if (std::string runtime = Environment("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime + "/dravik";
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  return (temp / ("dravik-" + std::to_string(static_cast<unsigned long>(geteuid())))).string();
}

bool IsPrivateDirectory(const std::string& path) {
  struct stat info{};
  if (lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 07777) == 0700;
}

std::string EnsureDeviceDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot create device directory " + path + ": " + std::strerror(errno);
  if (!IsPrivateDirectory(path))
    return "device directory " + path + " must be a directory of this user with mode 0700";
  return {};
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

void* MapLow(int fd, std::size_t size) {
  const int flags = (fd < 0 ? MAP_SHARED | MAP_ANONYMOUS : MAP_SHARED)
#if defined(MAP_32BIT)
                    | MAP_32BIT
#endif
      ;
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, fd, 0);
  if (address == MAP_FAILED) return nullptr;
  if (reinterpret_cast<std::uintptr_t>(address) + size > 0xFFFFFFFFu) {
    munmap(address, size);
    return nullptr;
  }
  return address;
}

void UnmapLow(void* address, std::size_t size) {
  if (address != nullptr) munmap(address, size);
}

}  // namespace Platform::Posix
