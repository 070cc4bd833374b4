// Settings.cpp - the card settings store: start-up load and DravikSaveRegistry.
#include <cstdint>
#include <cstring>
#include <string>

#include "BlockAccess.h"
#include "Dravik.h"
#include "DravikUnit.h"
#include "vcl/Registry.h"

// The settings live in one key, HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\DRAVIK, as binary values:
// "DACrange0" to "DACrange3" (16 range codes each), "Output0" to "Output3" (DefOutput), and,
// written only, "Fscan", "Mainsf", "NCards" and "Port0" to "Port3". 16-bit words are stored low
// byte first on every host. Each operation makes its own TRegistry and lets it go before it
// returns; nothing here is shown or thrown.
namespace Dravik {

namespace {

constexpr const char* KeyPath = "SOFTWARE\\Corvane\\DRAVIK";
constexpr int RangeRowSize = 16;
constexpr int WordSize = 2;

std::string CardName(const char* stem, int card) { return stem + std::to_string(card); }

// Reads the named value into `destination` only when it is a binary value of exactly `size`
// bytes. A value of another type or size counts as absent, as a missing one does: the
// destination keeps what it held. (The class library's ReadBinaryData would raise on it and
// end the library's load; a short one would fill only part of the destination.)
bool ReadExactly(Vcl::TRegistry& registry, const std::string& name, void* destination, int size) {
  Vcl::TRegDataInfo info;
  if (!registry.GetDataInfo(name, info) || info.RegData != Vcl::rdBinary || info.DataSize != size) return false;
  return registry.ReadBinaryData(name, destination, size) == size;
}

bool WriteWord(Vcl::TRegistry& registry, const std::string& name, std::uint16_t word) {
  const unsigned char bytes[WordSize] = {static_cast<unsigned char>(word & 0xFF), static_cast<unsigned char>(word >> 8)};
  return registry.WriteBinaryData(name, bytes, WordSize);
}

// DravikSaveRegistry: true when the key was opened and every value reached the store. A write
// the platform refused, or a commit at the close that could not replace the file (a full or
// read-only disk), is a save that did not happen, and says so.
bool SaveSettings() {
  bool saved = false;
  try {
    Vcl::TRegistry registry;
    registry.SetRootKey(Platform::TRootKey::LocalMachine);
    saved = registry.OpenKey(KeyPath, true);
    // Every write is made whatever the opening gave; a write without a key does nothing.
    if (TRTDBlock* block = RTD; block != nullptr) {
      saved &= WriteWord(registry, "Fscan", Rtd::Fscan(block).Load());
      saved &= WriteWord(registry, "Mainsf", Rtd::Mainsf(block).Load());
      saved &= WriteWord(registry, "NCards", Rtd::NCards(block).Load());
      for (int card = 0; card < Rtd::CardCount; ++card)
        saved &= WriteWord(registry, CardName("Port", card), Rtd::Port(block, card).Load());
    }
    for (int card = 0; card < Rtd::CardCount; ++card)
      saved &= registry.WriteBinaryData(CardName("DACrange", card), DACRanges[card], RangeRowSize);
    for (int card = 0; card < Rtd::CardCount; ++card) saved &= WriteWord(registry, CardName("Output", card), DefOutput[card]);
    saved &= registry.CloseKey();
  } catch (...) {
    // Only an exhausted heap gets here: not saved.
    saved = false;
  }
  return saved;
}

}  // namespace

void LoadSettings() {
  std::memset(DACRanges, 0, sizeof DACRanges);
  try {
    Vcl::TRegistry registry;
    registry.SetRootKey(Platform::TRootKey::LocalMachine);
    // The result is not used: a key that cannot be opened reads as absent values.
    registry.OpenKey(KeyPath, true);
    for (int card = 0; card < Rtd::CardCount; ++card)
      ReadExactly(registry, CardName("DACrange", card), DACRanges[card], RangeRowSize);
    // DefOutput is not cleared first: it holds zeros from the library's load.
    for (int card = 0; card < Rtd::CardCount; ++card) {
      unsigned char bytes[WordSize];
      if (ReadExactly(registry, CardName("Output", card), bytes, WordSize))
        DefOutput[card] = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    }
    registry.CloseKey();
  } catch (...) {
    // Only an exhausted heap gets here; the settings read so far stay.
  }
}

}  // namespace Dravik

extern "C" bool DRAVIK_CALL DravikSaveRegistry(void) { return Dravik::SaveSettings(); }
