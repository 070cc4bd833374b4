// DravikUnit.h - unit Dravik's initialization and finalization, and its settings steps.
// For module tables.
#pragma once

#include <cstdint>

namespace Dravik {

// Opens the driver, attaches the shared block, tests its signature and loads the settings.
// Only the first of nested entries does the work (a per-unit counter).
void InitializeUnit();
// Closes the driver handle at the finalization that matches the first initialization.
void FinalizeUnit();

// The start-up load of the settings store: the last step of the initialization.
void LoadSettings();

// The device names, in the order they are tried, and the control codes.
inline constexpr const char* PrimaryDeviceName = "\\\\.\\DRAVIK.VXD";
inline constexpr const char* SecondaryDeviceName = "\\\\.\\DRAVIK";

enum TControlCode : std::uint32_t {
  DriverAttach = 1,
  DriverActivate = 2,
  DriverEnable = 3,
  DriverUpdate = 4,
};

inline constexpr std::uint32_t RequestInputSize = 8;
inline constexpr std::uint32_t RequestOutputSize = 132;

inline constexpr const char* NoDriverText = "Could not open DRAVIK.VXD";
inline constexpr const char* NoDriverCaption = "";
inline constexpr const char* BadSignatureText = "Data signature is corrupt";
inline constexpr const char* BadSignatureCaption = "DRAVIK.VXD";

}  // namespace Dravik
