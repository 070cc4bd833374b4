// MappingBlockWin32.cpp - creating, mapping and moving the daemon's named block mapping.
#include "MappingBlockWin32.h"

#include "platform/base/Win32Error.h"

namespace Sim::Win32 {

using Platform::TError;
using Platform::TErrorKind;

Platform::TStatus TMappingBlock::MakeMapping(std::uint32_t generation, HANDLE& mapping, TRTDBlock*& block) {
  const std::string name = FNameOf(generation);
  mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, FSecurity, PAGE_READWRITE, 0, MappingSize, name.c_str());
  if (mapping == nullptr) return Platform::Win32::FromLastError(TErrorKind::Io, "cannot create the block mapping " + name);
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    // Somebody made it before us: clients must never map a block that is not ours.
    ::CloseHandle(mapping);
    mapping = nullptr;
    return TError(TErrorKind::Busy, "the block mapping " + name + " exists already, made by another process");
  }
  void* view = ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, MappingSize);
  if (view == nullptr) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(mapping);
    mapping = nullptr;
    return Platform::Win32::FromCode(TErrorKind::Resource, "cannot map the block mapping " + name, code);
  }
  block = static_cast<TRTDBlock*>(view);  // a new section's pages are zero
  return {};
}

Platform::TResult<std::unique_ptr<TMappingBlock>> TMappingBlock::Create(std::function<std::string(std::uint32_t)> nameOf,
                                                                        SECURITY_ATTRIBUTES* security) {
  std::unique_ptr<TMappingBlock> made(new TMappingBlock(std::move(nameOf), security));
  KM_TRY(made->MakeMapping(made->FGeneration, made->FMapping, made->FBlock));
  return made;
}

TMappingBlock::~TMappingBlock() {
  if (FBlock != nullptr) ::UnmapViewOfFile(FBlock);
  if (FMapping != nullptr) ::CloseHandle(FMapping);
}

Platform::TStatus TMappingBlock::Move(const std::function<void(TRTDBlock* to)>& copy) {
  std::uint32_t generation = FGeneration + 1;
  if (generation == 0) generation = 1;
  HANDLE mapping = nullptr;
  TRTDBlock* block = nullptr;
  KM_TRY(MakeMapping(generation, mapping, block));
  copy(block);
  // Clients that still map the old section keep it until their next request.
  ::UnmapViewOfFile(FBlock);
  ::CloseHandle(FMapping);
  FMapping = mapping;
  FBlock = block;
  FGeneration = generation;
  return {};
}

}  // namespace Sim::Win32
