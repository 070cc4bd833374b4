// FakeDriver.h - a scripted driver behind the device operations.
// Records every call, answers as told.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Dravik.h"
#include "platform/channel/DeviceIo.h"

namespace Testing {

// Shared memory for a block at an address that a 32-bit reply word can carry. Zeroed.
class TLowBlock {
public:
  TLowBlock();
  ~TLowBlock();
  TLowBlock(const TLowBlock&) = delete;
  TLowBlock& operator=(const TLowBlock&) = delete;

  TRTDBlock* Block() const { return FBlock; }
  unsigned char* Bytes() const { return reinterpret_cast<unsigned char*>(FBlock); }
  static constexpr std::size_t Size = 4096;

private:
  TRTDBlock* FBlock;
};

// While it lives, the device operations go to this fake. Only one may live at a time.
class TFakeDriver {
public:
  struct TOpen {
    std::string Name;
    std::uint32_t Access, ShareMode, Disposition, Flags;
  };
  struct TRequest {
    Platform::THandle Handle;
    std::uint32_t Code;
    std::array<unsigned char, 8> In;
    std::uint32_t InSize, OutSize;
    bool OutWasClear;  // all OutSize bytes were zero when the request arrived
    bool HasReturnedCount;
  };
  struct TMessage {
    std::uint32_t Owner;
    std::string Text, Caption;
    std::uint32_t Type;
  };
  struct TReply {
    std::uint32_t Status = 0;
    std::uint32_t Address = 0;  // reply word 1
    bool Answer = true;         // false: the driver writes nothing and the call fails
  };

  TFakeDriver();
  ~TFakeDriver();
  TFakeDriver(const TFakeDriver&) = delete;
  TFakeDriver& operator=(const TFakeDriver&) = delete;

  static std::uint32_t AddressWord(const TRTDBlock* block);

  // Script: which names open, and the replies in order (then DefaultReply).
  std::set<std::string> OpenableNames;
  std::deque<TReply> Replies;
  TReply DefaultReply;
  std::function<void(const TRequest&)> OnRequest;  // runs before the reply is written

  // Record.
  std::vector<TOpen> Opens;
  std::vector<TRequest> Requests;
  std::vector<Platform::THandle> Closes;
  std::vector<TMessage> Messages;

  // The handle a successful open of OpenableNames gives, one per name in order of opening.
  std::vector<Platform::THandle> HandlesGiven;

private:
  const Platform::TDeviceOps* FPrevious;
};

// Resets the driver interface's exported variables to their state at library load.
void ResetDriverVariables();

}  // namespace Testing
