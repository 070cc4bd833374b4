// Units.h - the unit table of a module.
// Initializations in order at start, finalizations in reverse at end.
#pragma once

#include <span>

// A module (a shared library, an application) is built from units, each of which may have an
// initialization and a finalization. The module's Initialize runs the table in order and its
// Finalize in reverse, the way the class library's package loader does.
namespace Vcl {

struct TUnitEntry {
  const char* Name;
  void (*Initialization)();  // may be null
  void (*Finalization)();    // may be null
};

void InitializeUnits(std::span<const TUnitEntry> units);
void FinalizeUnits(std::span<const TUnitEntry> units);

// The class library's basic units that the driver interface uses, in table order: run-time
// system, utilities, type information, persistent objects, registry class.
std::span<const TUnitEntry> BasicUnits();

}  // namespace Vcl
