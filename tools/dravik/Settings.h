// Settings.h - the dravik tool's settings commands.
// The range codes and default outputs the library loaded, changing them, and DravikSaveRegistry.
#pragma once

#include "CommandLineFwd.h"

#include <cstdint>
#include <functional>

// The library loads the settings once, at Initialize, and writes them only in
// DravikSaveRegistry; it shows nothing when the registry file cannot be read (the settings then
// load as zeros and a save is refused). These commands show what was loaded, from which file,
// and say what is wrong with a file that cannot be read (its path, line and column), or with a
// value the library passed over (another type or size than the settings store gives).
namespace Tool {

// "settings [--json]", "settings range CARD CHANNEL CODE", "settings default CARD WORD" and
// "save"; the one chosen sets `run`.
void AddSettingsCommands(CLI::App& app, std::function<int()>& run);

// The settings file, the key, DACRanges and DefOutput as the library loaded them, and the
// driver values that the last save wrote. With `json`:
//   {"RegistryFile": path, "Key": "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK",
//    "Readable": true, "Error": null or "file:line:column: what",
//    "DACRanges": [[16 codes] x 4], "DefOutput": [4 words],
//    "Saved": {"Fscan": ..., "Mainsf": ..., "NCards": ..., "Port0": ... "Port3": ...} (those present),
//    "PassedOver": [{"Value": name, "Why": text}, ...]}
// Exit 1 when the file cannot be read.
int ShowSettings(bool json);

// DACRanges[card][channel] := code, then DravikSaveRegistry.
int SetRangeCode(std::int32_t card, std::int32_t channel, std::uint8_t code);
// DefOutput[card] := word, then DravikSaveRegistry.
int SetDefaultOutput(std::int32_t card, std::uint16_t word);
// DravikSaveRegistry as it stands: the settings as loaded, and the driver's values when there
// is a block.
int SaveSettings();

}  // namespace Tool
