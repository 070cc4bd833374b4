// SettingsFile.cpp - reading the settings from the registry file as the library would.
// And the merging save.
#include "SettingsFile.h"

#include <cstring>
#include <memory>
#include <optional>

#include "Dravik.h"
#include "platform/registry/RegEdit4.h"
#include "SettingsStore.h"

namespace Tool {

namespace {

using Platform::TError;
using Platform::TErrorKind;
namespace RegEdit4 = Platform::RegEdit4;

constexpr const char* KeyPath = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK";

// The value's bytes when it is binary data of exactly `size` bytes, as the library reads it.
const RegEdit4::TEntry* Binary(const RegEdit4::TDocument& document, const std::string& name, std::size_t size) {
  // A value of the wrong type or length counts as absent, so callers may index Data up to size - 1
  // without a further check.
  const RegEdit4::TEntry* entry = RegEdit4::FindValue(document, KeyPath, name);
  if (entry == nullptr || entry->Type != RegEdit4::TypeBinary || entry->Data.size() != size) return nullptr;
  return entry;
}

}  // namespace

TSettingsValues TSettingsValues::Library() {
  TSettingsValues values;
  // The size is that of the member array, so the library's array must have the same element type
  // and dimensions; change both together.
  std::memcpy(values.DACRanges, ::DACRanges, sizeof values.DACRanges);
  std::memcpy(values.DefOutput, ::DefOutput, sizeof values.DefOutput);
  return values;
}

void TSettingsValues::ToLibrary() const {
  std::memcpy(::DACRanges, DACRanges, sizeof DACRanges);
  std::memcpy(::DefOutput, DefOutput, sizeof DefOutput);
}

bool TOwnChanges::Any() const {
  for (int card = 0; card < 4; ++card) {
    if (Default[card]) return true;
    for (int channel = 0; channel < 16; ++channel)
      if (Range[card][channel]) return true;
  }
  return false;
}

// The index in brackets is for messages only: the file holds one value per card, "DACrange1", with
// all 16 channels in it.
std::string RangeValueName(int card, int channel) {
  return "DACrange" + std::to_string(card) + "[" + std::to_string(channel) + "]";
}

std::string DefaultValueName(int card) { return "Output" + std::to_string(card); }

TSettingsFile ReadSettingsFile() {
  TSettingsFile file;
  file.Stamp = SettingsFileStamp(SettingsStorePath());  // before the read: a change after it shows
  TRegistryView view = ReadSettingsRegistry();
  file.Path = view.Path;
  // On an error the values stay at their initial 0, and only Error tells this from a file that
  // really holds zeros.
  if (view.Error) {
    file.Error = std::move(view.Error);
    return file;
  }
  if (!view.Document) return file;  // nothing saved yet: every value is absent
  const RegEdit4::TDocument& document = *view.Document;
  for (int card = 0; card < 4; ++card) {
    // One byte per channel, in channel order. Without a valid row the card's codes keep their
    // initial 0.
    if (const RegEdit4::TEntry* row = Binary(document, "DACrange" + std::to_string(card), 16))
      for (int channel = 0; channel < 16; ++channel) file.Values.DACRanges[card][channel] = row->Data[channel];
    // The word is stored low byte first: the bytes 34 12 (hex) give 0x1234.
    if (const RegEdit4::TEntry* word = Binary(document, "Output" + std::to_string(card), 2))
      file.Values.DefOutput[card] = static_cast<std::uint16_t>(word->Data[0] | (word->Data[1] << 8));
  }
  return file;
}

Platform::TStatus SaveMerged(const TSettingsValues& loaded, const TOwnChanges& own) {
  // The file is read, merged and saved under its lock: no other save comes between, so that no
  // value another program saves is ever written back over.
  const std::unique_ptr<TSettingsStoreLock> lock = KM_TRY(LockSettingsStore());
  // This fresh read is the base of the merge; `loaded` serves only to detect what changed since.
  const TSettingsFile file = ReadSettingsFile();
  // NotFound passes, and the merge then starts from zeros. Any other error ends the save here,
  // before the library or the file is touched.
  if (file.Error && file.Error->Kind != TErrorKind::NotFound) return *file.Error;
  // A copy of this process's values, taken before ToLibrary below overwrites them.
  const TSettingsValues mine = TSettingsValues::Library();
  // Starting from the file keeps its value for everything that is not marked in `own`.
  TSettingsValues merged = file.Values;
  std::string conflicts;
  const auto conflict = [&conflicts](const std::string& name, unsigned there, unsigned here) {
    conflicts += (conflicts.empty() ? "" : ", ") + name + " (the file has " + std::to_string(there) +
                 " now, this change " + std::to_string(here) + ")";
  };
  for (int card = 0; card < 4; ++card) {
    for (int channel = 0; channel < 16; ++channel) {
      if (!own.Range[card][channel]) continue;
      const unsigned there = file.Values.DACRanges[card][channel];
      // A conflict needs the file to differ from both sides. With 1 loaded and 2 set here, a file
      // holding 1 is unchanged and one holding 2 already agrees, but one holding 3 is a conflict.
      if (there != loaded.DACRanges[card][channel] && there != mine.DACRanges[card][channel])
        conflict(RangeValueName(card, channel), there, mine.DACRanges[card][channel]);
      merged.DACRanges[card][channel] = mine.DACRanges[card][channel];
    }
    // This skips only the card's output word; its ranges are already merged above.
    if (!own.Default[card]) continue;
    const unsigned there = file.Values.DefOutput[card];
    if (there != loaded.DefOutput[card] && there != mine.DefOutput[card])
      conflict(DefaultValueName(card), there, mine.DefOutput[card]);
    merged.DefOutput[card] = mine.DefOutput[card];
  }
  // Checked after all cards, so that one message names every conflict, and before ToLibrary, so
  // that a refusal leaves the library's values alone.
  if (!conflicts.empty())
    return TError(TErrorKind::Refused, "not saved: another program saved " + conflicts +
                                           " since this one read the settings; set them again to keep this change");
  // DravikSaveRegistry takes no arguments and works from the library's own state, so the merged
  // values must be in place before the call. They stay there even when the save fails.
  merged.ToLibrary();
  if (!DravikSaveRegistry()) {
    // The library's call gives only success or failure; the reason, if there is one, comes from
    // the lock, which is still held here.
    const std::optional<TError> failure = lock->SaveFailure();
    return TError(TErrorKind::Io, "DravikSaveRegistry could not save the key " + std::string(KeyPath) + " in " +
                                      file.Path + (failure ? ": " + failure->Describe() : std::string()));
  }
  return {};
}

}  // namespace Tool
