// ModuleEntries.cpp - Initialize and Finalize of a module that holds units Dravik and KM2208.
// The unit table forwards, then backwards.
#include <span>

#include "Dravik.h"
#include "UnitTable.h"

namespace {
std::span<const Vcl::TUnitEntry> Units() { return {Package::UnitTable().Units, Package::UnitTable().Count}; }
}  // namespace

extern "C" {
void DRAVIK_CALL Initialize(void) { Vcl::InitializeUnits(Units()); }
void DRAVIK_CALL Finalize(void) { Vcl::FinalizeUnits(Units()); }
}
