// Units.cpp - running a module's unit table, and the basic units of the class-library stand-in.
#include "vcl/Units.h"

namespace Vcl {

void InitializeUnits(std::span<const TUnitEntry> units) {
  for (const TUnitEntry& unit : units)
    if (unit.Initialization != nullptr) unit.Initialization();
}

void FinalizeUnits(std::span<const TUnitEntry> units) {
  for (auto unit = units.rbegin(); unit != units.rend(); ++unit)
    if (unit->Finalization != nullptr) unit->Finalization();
}

namespace {
// Our stand-ins for these units need no work at start or end.
constexpr TUnitEntry Basic[] = {
    {"System", nullptr, nullptr},  {"SysUtils", nullptr, nullptr}, {"TypInfo", nullptr, nullptr},
    {"Classes", nullptr, nullptr}, {"Registry", nullptr, nullptr},
};
}  // namespace

std::span<const TUnitEntry> BasicUnits() { return Basic; }

}  // namespace Vcl
