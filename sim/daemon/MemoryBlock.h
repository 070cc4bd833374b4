// MemoryBlock.h - the daemon's shared block in a sealed memory file (memfd), movable to a fresh one.
#pragma once

#include <memory>
#include <string>

#include "DriverService.h"

namespace Sim {

class TMemoryFileBlock : public TBlockHost {
public:
  static constexpr std::uint32_t FileSize = 4096;  // one page: the block and room beyond it

  // A zeroed block in a new memory file; null with `error` set when that fails.
  static std::unique_ptr<TMemoryFileBlock> Create(std::string& error);
  ~TMemoryFileBlock() override;

  TRTDBlock* Block() override { return FBlock; }
  std::uint32_t Generation() const override { return FGeneration; }
  std::uint32_t Size() const override { return FileSize; }
  bool Move(const std::function<void(TRTDBlock* to)>& copy) override;

  // The memory file that clients map.
  int Fd() const { return FFd; }

private:
  TMemoryFileBlock(int fd, TRTDBlock* block) : FFd(fd), FBlock(block) {}

  int FFd;
  TRTDBlock* FBlock;
  std::uint32_t FGeneration = 1;
};

}  // namespace Sim
