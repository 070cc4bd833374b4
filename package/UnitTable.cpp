// UnitTable.cpp - the 25 units in their order.
// With Dravik's initialization and finalization and KM2208's, which do nothing.
#include "UnitTable.h"

#include <array>
#include <span>

#include "DravikUnit.h"
#include "vcl/ClassLibraryUnits.h"

namespace Package {

namespace {

std::array<Vcl::TUnitEntry, UnitCount> MakeTable() {
  std::array<Vcl::TUnitEntry, UnitCount> table{};
  std::size_t next = 0;
  auto append = [&](std::span<const Vcl::TUnitEntry> units) {
    for (const Vcl::TUnitEntry& unit : units)
      if (next < table.size()) table[next++] = unit;
  };
  append(Vcl::BasicUnits());
  append(std::array{Vcl::TUnitEntry{"Dravik", &Dravik::InitializeUnit, &Dravik::FinalizeUnit}});
  append(Vcl::GraphicsUnits());
  append(Vcl::FormUnits());
  append(Vcl::MenuUnits());
  append(Vcl::ControlUnits());
  append(Vcl::DialogUnits());
  // The unit has no initialization or finalization work of its own.
  append(std::array{Vcl::TUnitEntry{"KM2208", nullptr, nullptr}});
  return table;
}

}  // namespace

const Vcl::TUnitTable& UnitTable() {
  static const std::array<Vcl::TUnitEntry, UnitCount> units = MakeTable();
  static const Vcl::TUnitTable table{UnitCount, units.data()};
  return table;
}

}  // namespace Package
