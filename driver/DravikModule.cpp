// DravikModule.cpp - the module entries Initialize and Finalize.
// Those of a module built from the driver interface.
#include "Dravik.h"
#include "DravikUnit.h"
#include "vcl/Units.h"

#include <array>

namespace {

// The class library's basic units first, then Dravik.
std::array<Vcl::TUnitEntry, 6> UnitTable() {
  std::array<Vcl::TUnitEntry, 6> table{};
  const auto basic = Vcl::BasicUnits();
  for (std::size_t i = 0; i < basic.size() && i < 5; ++i) table[i] = basic[i];
  table[5] = Vcl::TUnitEntry{"Dravik", Dravik::InitializeUnit, Dravik::FinalizeUnit};
  return table;
}

}  // namespace

extern "C" {
void DRAVIK_CALL Initialize(void) { Vcl::InitializeUnits(UnitTable()); }
void DRAVIK_CALL Finalize(void) { Vcl::FinalizeUnits(UnitTable()); }
}
