// MemoryBlockPosix.cpp - creating, sealing, mapping and moving the daemon's memory file.
#include "MemoryBlockPosix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace Sim {

namespace {

using Platform::TError;
using Platform::TErrorKind;
using Platform::Posix::TUniqueFd;

struct TMemoryFile {
  TUniqueFd File;
  TRTDBlock* Block = nullptr;
};

TErrorKind KindOf(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM ? TErrorKind::Resource : TErrorKind::Io;
}

// A new memory file of FileSize bytes, sealed so that it can never shrink or grow (a client
// that maps it can then never fault on it), mapped here.
Platform::TResult<TMemoryFile> NewMemoryFile() {
  TMemoryFile made;
  made.File.Reset(memfd_create("dravik-block", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!made.File) return TError::FromErrno(KindOf(errno), "cannot create the block's memory file", errno);
  if (ftruncate(made.File.Get(), TMemoryFileBlock::FileSize) != 0 ||
      fcntl(made.File.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return TError::FromErrno(KindOf(errno), "cannot size and seal the block's memory file", errno);
  void* mapping = mmap(nullptr, TMemoryFileBlock::FileSize, PROT_READ | PROT_WRITE, MAP_SHARED, made.File.Get(), 0);
  if (mapping == MAP_FAILED) return TError::FromErrno(KindOf(errno), "cannot map the block's memory file", errno);
  made.Block = static_cast<TRTDBlock*>(mapping);
  return made;
}

}  // namespace

Platform::TResult<std::unique_ptr<TMemoryFileBlock>> TMemoryFileBlock::Create() {
  TMemoryFile made = KM_TRY(NewMemoryFile());
  return std::unique_ptr<TMemoryFileBlock>(new TMemoryFileBlock(std::move(made.File), made.Block));
}

TMemoryFileBlock::~TMemoryFileBlock() { munmap(FBlock, FileSize); }

Platform::TStatus TMemoryFileBlock::Move(const std::function<void(TRTDBlock* to)>& copy) {
  TMemoryFile made = KM_TRY(NewMemoryFile());
  copy(made.Block);
  // Clients that still map the old file keep their copy until their next request.
  munmap(FBlock, FileSize);
  FFile = std::move(made.File);
  FBlock = made.Block;
  if (++FGeneration == 0) FGeneration = 1;
  return {};
}

}  // namespace Sim
