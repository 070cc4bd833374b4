// MemoryBlockPosix.h - the daemon's shared block in a sealed memory file (memfd).
// Movable to a fresh one.
#pragma once

#include <memory>

#include "DriverService.h"
#include "platform/base/Result.h"
#include "platform/base/UniqueFd.h"

namespace Sim {

class TMemoryFileBlock : public TBlockHost {
public:
  static constexpr std::uint32_t FileSize = 4096;  // one page: the block and room beyond it

  // A zeroed block in a new memory file, or why there is none.
  static Platform::TResult<std::unique_ptr<TMemoryFileBlock>> Create();
  ~TMemoryFileBlock() override;
  TMemoryFileBlock(const TMemoryFileBlock&) = delete;
  TMemoryFileBlock& operator=(const TMemoryFileBlock&) = delete;

  TRTDBlock* Block() override { return FBlock; }
  std::uint32_t Generation() const override { return FGeneration; }
  std::uint32_t Size() const override { return FileSize; }
  Platform::TStatus Move(const std::function<void(TRTDBlock* to)>& copy) override;

  // The memory file that clients map.
  int Fd() const { return FFile.Get(); }

private:
  TMemoryFileBlock(Platform::Posix::TUniqueFd file, TRTDBlock* block) : FFile(std::move(file)), FBlock(block) {}

  Platform::Posix::TUniqueFd FFile;
  TRTDBlock* FBlock;
  std::uint32_t FGeneration = 1;
};

}  // namespace Sim
