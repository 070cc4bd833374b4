// BlockJson.h - the driver channel and the shared block as JSON, keyed by the block's field names.
#pragma once

#include <nlohmann/json.hpp>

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

}  // namespace Tool
