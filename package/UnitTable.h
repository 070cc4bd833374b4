// UnitTable.h - the unit table of every module that holds units Dravik and KM2208.
// The package and applications.
#pragma once

#include "vcl/Packages.h"

namespace Package {

inline constexpr std::uint32_t UnitCount = 25;

// In initialization order: the class library's basic units (System, SysUtils, TypInfo,
// Classes, Registry), Dravik, the class library's graphics, form, menu, control and dialog
// units (ClassLibraryUnits.h), and KM2208 last, 25 in all. Made at its first use, so that
// loading a module runs nothing.
const Vcl::TUnitTable& UnitTable();

}  // namespace Package
