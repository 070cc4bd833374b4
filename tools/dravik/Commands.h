// Commands.h - what each subcommand of the dravik tool does.
// Through the library as an application would.
#pragma once

#include <cstdint>
#include <string>

#include "PngFile.h"

// Each command loads the units (Initialize), acts through the driver interface and a TKM2208 on
// the chosen card, and ends them (Finalize). It gives the tool's exit code: 0 done, 1 no
// shared block (the library has said why on standard error) or a failure it names there.
namespace Tool {

// The driver channel, the header and every card record, inputs and outputs in counts and volts;
// as text, or as JSON (BlockJson.h).
int Status(bool json);

// Active := true on a new component. Switching off cannot go through Active, since a new
// component is inactive already: DravikEnable(false), the request SetActive(false) sends.
int Activate(bool on);

// Through the component's channel sets: the volts are limited to -10 to +10 V and converted by
// the channel's range code; the digital output's bit alone changes.
int WriteAnalogOut(std::int32_t card, std::int32_t channel, double volts);
int WriteDigitalOut(std::int32_t card, std::int32_t channel, bool on);

enum class TReading { AnalogIn, DigitalIn, Counter, Time, Port };
// One value on a line: volts, on/off, pulses, seconds, the base port. A new component's
// counter baselines are 0, so the counter and the time count from the driver's start.
int Read(TReading what, std::int32_t card, std::int32_t channel);

// Paints a TKM2208 on card 0 and saves its window's surface as a PNG, each pixel `scale` ×
// `scale`. Without a driver this is the red lamp, and it is no failure.
int Lamp(const std::string& path, int scale);

}  // namespace Tool
