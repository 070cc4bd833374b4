// MappingBlockWin32.h - the daemon's shared block in a named file mapping of this user.
// Movable to a fresh one.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "DriverService.h"
#include "platform/base/Result.h"

namespace Sim::Win32 {

class TMappingBlock : public TBlockHost {
public:
  static constexpr std::uint32_t MappingSize = 4096;  // one page: the block and room beyond it

  // A zeroed block in a new mapping, named by `nameOf(generation)`; `security` restricts it.
  // A mapping of that name that is already there (not made by us) is refused.
  static Platform::TResult<std::unique_ptr<TMappingBlock>> Create(std::function<std::string(std::uint32_t)> nameOf,
                                                                 SECURITY_ATTRIBUTES* security);
  ~TMappingBlock() override;
  TMappingBlock(const TMappingBlock&) = delete;
  TMappingBlock& operator=(const TMappingBlock&) = delete;

  TRTDBlock* Block() override { return FBlock; }
  std::uint32_t Generation() const override { return FGeneration; }
  std::uint32_t Size() const override { return MappingSize; }
  Platform::TStatus Move(const std::function<void(TRTDBlock* to)>& copy) override;

  std::string Name() const { return FNameOf(FGeneration); }

private:
  TMappingBlock(std::function<std::string(std::uint32_t)> nameOf, SECURITY_ATTRIBUTES* security)
      : FNameOf(std::move(nameOf)), FSecurity(security) {}
  Platform::TStatus MakeMapping(std::uint32_t generation, HANDLE& mapping, TRTDBlock*& block);

  std::function<std::string(std::uint32_t)> FNameOf;
  SECURITY_ATTRIBUTES* FSecurity;
  HANDLE FMapping = nullptr;
  TRTDBlock* FBlock = nullptr;
  std::uint32_t FGeneration = 1;
};

}  // namespace Sim::Win32
