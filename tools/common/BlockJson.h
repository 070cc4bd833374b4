// BlockJson.h - the driver channel and the shared block as JSON, keyed by the block's field names.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "Dravik.h"

namespace Tool {

// The driver channel as the library has it now (hDravikVxd, RTD):
// {"hDravikVxd": handle, "RTD": address or null, "Driver": {...}, "Header": {...}, "Cards": [four records]}:
// the driver the load reached (Driver.h, DriverRouteJson);
// the header's Fscan, Mainsf, State, RunFlag, CallBack, Signature and NCards; each card's Port,
// ScanCount, PulseCount, ADCounts with ADVoltage (the inputs in volts), DigInBits, DACounts with
// DACRanges (their range codes) and DAVoltage (the outputs in volts), DigOutBits and
// ActivateFlag. Without a block only the first three keys are there.
nlohmann::ordered_json BlockJson();

// `value` as the tool prints it: indented by two spaces, with each array of plain values
// (numbers, strings, true, false, null) on one line, "[0, 0, 0]", so that a card's sixteen
// channels take one line and not sixteen.
std::string ReadableJson(const nlohmann::ordered_json& value);

}  // namespace Tool
