// Package.h - the designer package's entries.
// The driver interface, Initialize and Finalize, Register, and the unit table for the host.
#pragma once

#include "Dravik.h"
#include "Register.h"
#include "vcl/Packages.h"

// The package (libCorvane.so, Corvane.dll) holds the units Dravik and KM2208 and exports, with
// C linkage and undecorated, every name of Dravik.h, Register (Register.h) and GetUnitTable.
// Loading it runs no unit work. Initialize runs the unit table's initializations in order and
// Finalize the finalizations in reverse; each unit's work takes effect once however often they
// are called, by its own counter. Applications link the same units as static libraries
// (the CMake target km2208_module) and call Initialize and Finalize the same way.
extern "C" {
// The package's units in initialization order (UnitTable.h), for the host that loads it.
const Vcl::TUnitTable* DRAVIK_CALL GetUnitTable(void);
}
