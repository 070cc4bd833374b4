// Dravik.cpp - the exported variables and the driver channel.
// Open, attach, command requests, close.
#include "Dravik.h"

#include <cstring>

#include "BlockAccess.h"
#include "DravikUnit.h"
#include "platform/channel/DeviceIo.h"

// The exported variables are constant-initialized to zero: loading the library runs no code.
extern "C" {
TRTDBlock* RTD = nullptr;
uint32_t hDravikVxd = 0;
uint8_t DACRanges[4][16] = {};
uint16_t DefOutput[4] = {};
}

namespace Dravik {

namespace {

// Entered by every initialization (minus one) and finalization (plus one); only the entry
// that finds it at 0 initializes, and only the one that brings it back to 0 finalizes.
std::int32_t InitCounter = 0;

struct TRequestBuffers {
  unsigned char In[RequestInputSize];
  unsigned char Out[RequestOutputSize];
};

void PutWord(unsigned char* buffer, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) buffer[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t GetWord(const unsigned char* buffer) {
  return buffer[0] | (std::uint32_t{buffer[1]} << 8) | (std::uint32_t{buffer[2]} << 16) |
         (std::uint32_t{buffer[3]} << 24);
}

// The block's address from reply word 1. On 64-bit targets the driver's side maps the block
// below 4 GiB, so the word is the whole address.
TRTDBlock* BlockFromWord(std::uint32_t word) {
  return reinterpret_cast<TRTDBlock*>(static_cast<std::uintptr_t>(word));
}

// One control request: input word 0 := argument, word 1 := 0; the output cleared first.
// The outcome is read from the output buffer alone; RTD := reply word 1. Returns word 0.
std::uint32_t Request(TRequestBuffers& buffers, std::uint32_t code, std::uint32_t argument) {
  PutWord(buffers.In, argument);
  PutWord(buffers.In + 4, 0);
  std::memset(buffers.Out, 0, sizeof buffers.Out);
  std::uint32_t returned = 0;
  Platform::DeviceOps().DeviceIoControl(hDravikVxd, code, buffers.In, RequestInputSize, buffers.Out,
                                        RequestOutputSize, &returned);
  RTD = BlockFromWord(GetWord(buffers.Out + 4));
  return GetWord(buffers.Out);
}

// The attach uses buffers of the unit; each command request makes its own.
TRequestBuffers AttachBuffers;

std::int32_t Command(std::uint32_t code, std::uint32_t argument) {
  TRequestBuffers buffers;
  return static_cast<std::int32_t>(Request(buffers, code, argument));
}

void Message(const char* text, const char* caption) {
  Platform::DeviceOps().MessageBox(0, text, caption, Platform::MbOk);
}

Platform::THandle OpenDevice(const char* name) {
  return Platform::DeviceOps().CreateFile(name, Platform::GenericRead, 0, 0, Platform::FileFlagDeleteOnClose);
}

}  // namespace

void InitializeUnit() {
  const std::int32_t before = InitCounter;
  InitCounter = before - 1;
  if (before != 0) return;

  hDravikVxd = OpenDevice(PrimaryDeviceName);
  if (hDravikVxd == Platform::InvalidHandle) hDravikVxd = OpenDevice(SecondaryDeviceName);
  if (hDravikVxd == Platform::InvalidHandle) {
    Message(NoDriverText, NoDriverCaption);
    RTD = nullptr;
  } else {
    Request(AttachBuffers, DriverAttach, 0);
    if (RTD == nullptr || Rtd::Signature(RTD).Load() != DRAVIK_SIGNATURE) Message(BadSignatureText, BadSignatureCaption);
  }
  LoadSettings();
}

void FinalizeUnit() {
  InitCounter = InitCounter + 1;
  if (InitCounter != 0) return;
  if (hDravikVxd != Platform::InvalidHandle) Platform::DeviceOps().CloseHandle(hDravikVxd);
}

}  // namespace Dravik

extern "C" {

int32_t DRAVIK_CALL DravikActivate(void) {
  const std::int32_t status = Dravik::Command(Dravik::DriverActivate, 0);
  if (TRTDBlock* block = RTD; block != nullptr)
    for (int card = 0; card < Rtd::CardCount; ++card) Rtd::ActivateFlag(block, card).Store(1);
  return status;
}

int32_t DRAVIK_CALL DravikEnable(bool enable) { return Dravik::Command(Dravik::DriverEnable, enable ? 1 : 0); }

int32_t DRAVIK_CALL DravikUpdate(void) { return Dravik::Command(Dravik::DriverUpdate, 0); }

void DRAVIK_CALL SetCallBack(uint32_t value) {
  if (TRTDBlock* block = RTD; block != nullptr) Rtd::CallBack(block).Store(value);
}

}  // extern "C"
