// FakeDriver.cpp - the scripted fake driver and low block mappings for tests.
#include "FakeDriver.h"

#include <cstring>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include "platform/channel/DevicesPosix.h"
#endif

namespace Testing {

// Stands in for a device driver in tests. Constructing a TFakeDriver installs a table of four
// functions that log each call into the live object, and its destructor puts the previous table
// back. The table holds plain functions with no object argument, so they find the fake through the
// file's Current pointer. Device requests are answered from a queue of scripted replies and, once
// that is empty, from a default. TLowBlock supplies zeroed memory for a block whose address such a
// reply can carry.
TLowBlock::TLowBlock() {
#if defined(_WIN32)
  void* memory = VirtualAlloc(nullptr, Size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
  const Platform::TResult<void*> mapped = Platform::Posix::MapLow(-1, Size);
  void* memory = mapped ? mapped.Value() : nullptr;
#endif
  if (memory == nullptr) throw std::runtime_error("cannot map a block below 4 GiB");
  std::memset(memory, 0, Size);
  FBlock = static_cast<TRTDBlock*>(memory);
}

TLowBlock::~TLowBlock() {
#if defined(_WIN32)
  // MEM_RELEASE demands a size of 0 and frees the whole reservation.
  VirtualFree(FBlock, 0, MEM_RELEASE);
#else
  Platform::Posix::UnmapLow(FBlock, Size);
#endif
}

namespace {

TFakeDriver* Current = nullptr;

Platform::THandle FakeCreateFile(const char* name, std::uint32_t access, std::uint32_t shareMode,
                                 std::uint32_t disposition, std::uint32_t flags) {
  TFakeDriver& fake = *Current;
  fake.Opens.push_back({name, access, shareMode, disposition, flags});
  if (fake.OpenableNames.count(name) == 0) return Platform::InvalidHandle;
  // Handles count up from 0x40: the first successful open gives 0x40, the second 0x41. A refused
  // open is logged but uses up no number.
  const Platform::THandle handle = 0x40 + static_cast<Platform::THandle>(fake.HandlesGiven.size());
  fake.HandlesGiven.push_back(handle);
  return handle;
}

bool FakeDeviceIoControl(Platform::THandle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                         std::uint32_t outSize, std::uint32_t* returned) {
  TFakeDriver& fake = *Current;
  TFakeDriver::TRequest request{handle, code, {}, inSize, outSize, true, returned != nullptr};
  // Keeps at most eight bytes; a shorter input leaves the rest of In zero, while InSize still
  // holds the full size.
  std::memcpy(request.In.data(), in, inSize < 8 ? inSize : 8);
  const auto* outBytes = static_cast<const unsigned char*>(out);
  // Has to look at the buffer before the reply below overwrites it.
  for (std::uint32_t i = 0; i < outSize; ++i) request.OutWasClear = request.OutWasClear && outBytes[i] == 0;
  fake.Requests.push_back(request);
  // Runs before a reply is picked, so the hook can still queue the answer to this very request.
  if (fake.OnRequest) fake.OnRequest(request);

  TFakeDriver::TReply reply = fake.DefaultReply;
  if (!fake.Replies.empty()) {
    reply = fake.Replies.front();
    fake.Replies.pop_front();
  }
  // A refusal has already used up its queue entry, and leaves both the buffer and the returned
  // count untouched.
  if (!reply.Answer) return false;
  auto* bytes = static_cast<unsigned char*>(out);
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: a Status of 0x11223344 is stored as 44 33 22 11 in bytes 0 to 3, and
    // Address likewise in bytes 4 to 7.
    bytes[i] = static_cast<unsigned char>(reply.Status >> (8 * i));
    bytes[4 + i] = static_cast<unsigned char>(reply.Address >> (8 * i));
  }
  if (returned != nullptr) *returned = 8;
  return true;
}

bool FakeCloseHandle(Platform::THandle handle) {
  Current->Closes.push_back(handle);
  return true;
}

int FakeMessageBox(std::uint32_t owner, const char* text, const char* caption, std::uint32_t type) {
  Current->Messages.push_back({owner, text, caption, type});
  return 1;
}

constexpr Platform::TDeviceOps FakeOps{FakeCreateFile, FakeDeviceIoControl, FakeCloseHandle, FakeMessageBox};

}  // namespace

TFakeDriver::TFakeDriver() {
  if (Current != nullptr) throw std::logic_error("only one fake driver at a time");
  Current = this;
  FPrevious = Platform::ReplaceDeviceOps(&FakeOps);
}

TFakeDriver::~TFakeDriver() {
  // The table goes back before Current is cleared, because the fake functions dereference Current
  // without a check.
  Platform::ReplaceDeviceOps(FPrevious);
  Current = nullptr;
}

std::uint32_t TFakeDriver::AddressWord(const TRTDBlock* block) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block));
}

// Only clears the variables: the block behind RTD and the handle in hDravikVxd are not released
// here.
void ResetDriverVariables() {
  RTD = nullptr;
  hDravikVxd = 0;
  std::memset(DACRanges, 0, sizeof DACRanges);
  std::memset(DefOutput, 0, sizeof DefOutput);
}

}  // namespace Testing
