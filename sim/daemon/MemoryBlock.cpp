// MemoryBlock.cpp - creating, sealing, mapping and moving the daemon's memory file.
#include "MemoryBlock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Sim {

namespace {

// A new memory file of FileSize bytes, sealed so that it can never shrink or grow (a client
// that maps it can then never fault on it), mapped here. -1 with `error` set on failure.
int NewMemoryFile(TRTDBlock*& block, std::string& error) {
  const int fd = memfd_create("dravik-block", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    error = std::string("cannot create the block's memory file: ") + std::strerror(errno);
    return -1;
  }
  if (ftruncate(fd, TMemoryFileBlock::FileSize) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    error = std::string("cannot size and seal the block's memory file: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  void* mapping = mmap(nullptr, TMemoryFileBlock::FileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) {
    error = std::string("cannot map the block's memory file: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  block = static_cast<TRTDBlock*>(mapping);
  return fd;
}

}  // namespace

std::unique_ptr<TMemoryFileBlock> TMemoryFileBlock::Create(std::string& error) {
  TRTDBlock* block = nullptr;
  const int fd = NewMemoryFile(block, error);
  if (fd < 0) return nullptr;
  return std::unique_ptr<TMemoryFileBlock>(new TMemoryFileBlock(fd, block));
}

TMemoryFileBlock::~TMemoryFileBlock() {
  munmap(FBlock, FileSize);
  close(FFd);
}

bool TMemoryFileBlock::Move(const std::function<void(TRTDBlock* to)>& copy) {
  std::string error;
  TRTDBlock* block = nullptr;
  const int fd = NewMemoryFile(block, error);
  if (fd < 0) return false;
  copy(block);
  // Clients that still map the old file keep their copy until their next request.
  munmap(FBlock, FileSize);
  close(FFd);
  FFd = fd;
  FBlock = block;
  if (++FGeneration == 0) FGeneration = 1;
  return true;
}

}  // namespace Sim
