// DeviceIoPosix.cpp - the POSIX stand-in for the four device operations: drivers by name, messages on stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Simulation.h"
#include "platform/DeviceIo.h"
#include "platform/PosixDevices.h"

// What the system does for a driver client on POSIX:
//
// - "\\.\DRAVIK.VXD" with DRAVIK_SIMULATE=1 loads the simulated driver into this process, the
//   way Windows loads a driver file on the first open of its name. Its block is mapped below
//   4 GiB, so that reply word 1 carries its full address. A delete-on-close open that loaded it
//   unloads it again when the last handle is closed.
// - Any other name opens nothing (the daemon behind the device directory joins later).
// - Handles are small numbers of our own, never 0 and never the invalid value.
namespace Platform {

namespace {

constexpr std::size_t BlockMappingSize = 4096;

struct TInProcessDriver {
  void* Mapping = nullptr;
  std::unique_ptr<Sim::TSimulation> Simulation;
  int Handles = 0;
  bool UnloadOnClose = false;
};

enum class TDeviceKind { InProcess };

struct TOpenDevice {
  TDeviceKind Kind;
};

struct TDeviceTable {
  std::mutex Lock;
  std::map<THandle, TOpenDevice> Open;
  THandle Next = 0x100;
  TInProcessDriver InProcess;
};

TDeviceTable& Devices() {
  static TDeviceTable table;  // built on first use, never at load
  return table;
}

bool SimulationRequested() {
  const char* value = std::getenv("DRAVIK_SIMULATE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Loads the in-process driver when it is not loaded yet; false when that fails.
bool LoadInProcess(TInProcessDriver& driver, std::uint32_t flags) {
  if (driver.Simulation) return true;
  void* mapping = Posix::MapLow(-1, BlockMappingSize);
  if (mapping == nullptr) return false;
  driver.Mapping = mapping;
  driver.Simulation = std::make_unique<Sim::TSimulation>(static_cast<TRTDBlock*>(mapping), Sim::TSimConfig{});
  driver.Simulation->Reset();
  driver.UnloadOnClose = (flags & FileFlagDeleteOnClose) != 0;
  return true;
}

void UnloadInProcess(TInProcessDriver& driver) {
  driver.Simulation.reset();
  Posix::UnmapLow(driver.Mapping, BlockMappingSize);
  driver.Mapping = nullptr;
}

THandle PosixCreateFile(const char* name, std::uint32_t /*access*/, std::uint32_t /*shareMode*/,
                        std::uint32_t /*disposition*/, std::uint32_t flags) {
  if (name == nullptr) return InvalidHandle;
  const std::optional<std::string> file = Posix::DeviceFileName(name);
  if (!file) return InvalidHandle;
  TDeviceTable& table = Devices();
  std::lock_guard guard(table.Lock);
  if (*file == "DRAVIK.VXD" && SimulationRequested()) {
    if (!LoadInProcess(table.InProcess, flags)) return InvalidHandle;
    ++table.InProcess.Handles;
    const THandle handle = table.Next++;
    table.Open.emplace(handle, TOpenDevice{TDeviceKind::InProcess});
    return handle;
  }
  return InvalidHandle;
}

void PutWord(void* buffer, std::size_t offset, std::uint32_t value) {
  unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  std::memcpy(static_cast<unsigned char*>(buffer) + offset, bytes, 4);
}

std::uint32_t GetWord(const void* buffer, std::size_t offset) {
  unsigned char bytes[4];
  std::memcpy(bytes, static_cast<const unsigned char*>(buffer) + offset, 4);
  return bytes[0] | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

bool PosixDeviceIoControl(THandle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                          std::uint32_t outSize, std::uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  if (in == nullptr || out == nullptr || inSize < 4 || outSize < 8) return false;
  TDeviceTable& table = Devices();
  std::lock_guard guard(table.Lock);
  const auto device = table.Open.find(handle);
  if (device == table.Open.end()) return false;
  TInProcessDriver& driver = table.InProcess;
  const std::uint32_t status = driver.Simulation->Control(code, GetWord(in, 0));
  PutWord(out, 0, status);
  PutWord(out, 4, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(driver.Mapping)));
  if (returned != nullptr) *returned = 8;
  return true;
}

bool PosixCloseHandle(THandle handle) {
  TDeviceTable& table = Devices();
  std::lock_guard guard(table.Lock);
  const auto device = table.Open.find(handle);
  if (device == table.Open.end()) return false;
  table.Open.erase(device);
  TInProcessDriver& driver = table.InProcess;
  if (--driver.Handles == 0 && driver.UnloadOnClose) UnloadInProcess(driver);
  return true;
}

int PosixMessageBox(std::uint32_t /*owner*/, const char* text, const char* caption, std::uint32_t /*type*/) {
  // A message on POSIX is one line on standard error; it does not wait for anybody.
  if (caption != nullptr && caption[0] != '\0')
    std::fprintf(stderr, "%s: %s\n", caption, text != nullptr ? text : "");
  else
    std::fprintf(stderr, "%s\n", text != nullptr ? text : "");
  std::fflush(stderr);
  return 1;  // IDOK
}

constexpr TDeviceOps PosixOps{PosixCreateFile, PosixDeviceIoControl, PosixCloseHandle, PosixMessageBox};

}  // namespace

const TDeviceOps& SystemDeviceOps() { return PosixOps; }

}  // namespace Platform
