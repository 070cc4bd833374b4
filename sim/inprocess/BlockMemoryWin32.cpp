// BlockMemoryWin32.cpp - the in-process block in committed pages of the process (32-bit Windows).
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "BlockMemory.h"
#include "platform/base/Win32Error.h"

namespace Sim::InProcess {

namespace {
std::atomic<void*> KeptBlock{nullptr};
}  // namespace

Platform::TResult<void*> AllocateBlockMemory(std::size_t size) {
  void* address = ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (address == nullptr)
    return Platform::Win32::FromLastError(Platform::TErrorKind::Resource, "no memory for the simulated driver's block");
  if constexpr (sizeof(void*) > 4) {  // a 64-bit process: reply word 1 carries 32 bits only
    if (reinterpret_cast<std::uintptr_t>(address) > 0xFFFFFFFFu) {
      ::VirtualFree(address, 0, MEM_RELEASE);
      return Platform::TError(Platform::TErrorKind::Resource, "the simulated driver's block is not below 4 GiB");
    }
  }
  return address;  // VirtualAlloc gives zeroed pages
}

void FreeBlockMemory(void* address, std::size_t /*size*/) {
  if (address != nullptr) ::VirtualFree(address, 0, MEM_RELEASE);
}

void KeepClosedBlockMemory(void* address, std::size_t /*size*/) {
  // The memory is this process's own: nothing reaches a driver through it once the driver is gone.
  if (void* previous = KeptBlock.exchange(address); previous != nullptr) ::VirtualFree(previous, 0, MEM_RELEASE);
}

}  // namespace Sim::InProcess
