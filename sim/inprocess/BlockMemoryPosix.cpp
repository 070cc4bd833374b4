// BlockMemoryPosix.cpp - the in-process block in a low anonymous mapping of the POSIX stand-in.
#include "BlockMemory.h"

#include "platform/channel/DevicesPosix.h"

namespace Sim::InProcess {

Platform::TResult<void*> AllocateBlockMemory(std::size_t size) { return Platform::Posix::MapLow(-1, size); }

void FreeBlockMemory(void* address, std::size_t size) { Platform::Posix::UnmapLow(address, size); }

void KeepClosedBlockMemory(void* address, std::size_t size) { Platform::Posix::KeepClosedBlock(address, size); }

}  // namespace Sim::InProcess
