// BlockMemory.h - the memory of the in-process driver's block.
// BlockMemoryPosix.cpp, BlockMemoryWin32.cpp.
#pragma once

#include <cstddef>

#include "platform/base/Result.h"

// The block must lie below 4 GiB, so that reply word 1 carries its whole address: on POSIX a
// low mapping, on 32-bit Windows any memory of the process.
namespace Sim::InProcess {

// `size` zeroed bytes, readable and writable, or why there are none.
Platform::TResult<void*> AllocateBlockMemory(std::size_t size);
// Gives back memory of AllocateBlockMemory that no one has seen.
void FreeBlockMemory(void* address, std::size_t size);
// Takes over the memory of a block whose last handle has closed: the library may keep the
// block's address in RTD, so it stays readable and writable until the next block kept this way
// takes its place; what is written there reaches no driver.
void KeepClosedBlockMemory(void* address, std::size_t size);

}  // namespace Sim::InProcess
