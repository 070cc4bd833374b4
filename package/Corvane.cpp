// Corvane.cpp - the package's main unit: the entry that hands the host the unit table.
#include "Package.h"
#include "UnitTable.h"

extern "C" const Vcl::TUnitTable* DRAVIK_CALL GetUnitTable(void) { return &Package::UnitTable(); }
