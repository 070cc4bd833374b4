// SettingsFile.h - the settings as the registry file holds them now.
// And a save that keeps what other processes saved meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Result.h"

namespace Tool {

// The range codes and default output words, as the library keeps them (DACRanges, DefOutput).
struct TSettingsValues {
  std::uint8_t DACRanges[4][16] = {};
  std::uint16_t DefOutput[4] = {};

  static TSettingsValues Library();  // what the library holds now
  void ToLibrary() const;            // the library's := these
};

// The registry file as it reads now, its values as the library's load would take them (a value
// that is absent, or of another type or size, as 0).
struct TSettingsFile {
  std::string Path;
  std::optional<Platform::TError> Error;  // the file cannot be read (its values are then 0)
  TSettingsValues Values;
  // Tells whether the file changed since: its modification time, size and inode in one text.
  std::string Stamp;
};
TSettingsFile ReadSettingsFile();
// The file's stamp alone, cheaper than reading it: "" when there is no file.
std::string SettingsFileStamp(const std::string& path);

// Which values this process changed since it read the file.
struct TOwnChanges {
  bool Range[4][16] = {};
  bool Default[4] = {};
  bool Any() const;
};

// "DACrange1[3]" (card 1, channel 3) and "Output2": the values' names for people.
std::string RangeValueName(int card, int channel);
std::string DefaultValueName(int card);

// A save that reverts nothing another process saved: under the store's lock (SettingsStore.h)
// the file is read again, every value this process did not change is taken from it into the
// library, and DravikSaveRegistry writes before the lock is let go. When another process saved
// a value that this one changed too, since `loaded` (the values this process read), to another
// value than this one's, nothing is saved: the error (Refused) names each such value with both
// sides. The library's values are left as they were when the save is refused. Other errors:
// the lock cannot be had (Io, Busy), the file exists but cannot be read or parsed (Format, Io;
// it is left as it is), DravikSaveRegistry could not save (Io, with the system's reason when
// the backend knows it).
Platform::TStatus SaveMerged(const TSettingsValues& loaded, const TOwnChanges& own);

}  // namespace Tool
