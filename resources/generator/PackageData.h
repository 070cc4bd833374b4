// PackageData.h - the package's raw-data resources.
// Its description, its package information and its package-editor options.
#pragma once

#include <vector>

namespace Resources {

// The library's name: the package module's file name and its main unit's name.
inline constexpr const char* LibraryName = "Corvane";
inline constexpr const char* DescriptionText = "Corvane Components";

// "DESCRIPTION": "Corvane Components" in UTF-16LE and one zero character.
std::vector<unsigned char> Description();
// "PACKAGEINFO", 60 bytes: a package for the designer only (0x40000002), requiring the class
// library's run-time package VclRt, and holding the units Corvane (main and package unit, 0x03),
// Dravik (implicit, 0x10), DllInit (the start-up unit, 0x00) and KM2208 (0x00), each name with
// its hash (PackageNameHash), then three zero bytes.
std::vector<unsigned char> PackageInformation();
// "PACKAGEOPTIONS": designer only, not built implicitly; the unit aliases DravikVxd=Dravik and
// KM2208Unit=KM2208, under which older code named the units; the description again.
std::vector<unsigned char> PackageOptions();

}  // namespace Resources
