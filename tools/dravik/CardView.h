// CardView.h - one card as a TKM2208 on it reads it.
// And the words, bits and bars that watch and demo show it with.
#pragma once

#include <cstdint>
#include <string>

#include "KM2208.h"

namespace Tool {

// The driver's header as the lamp and the counters depend on it.
struct THeaderReading {
  bool Block = false;  // RTD is not null
  std::int32_t State = 0;
  std::uint16_t RunFlag = 0;
  std::uint16_t Fscan = 0;
  std::uint16_t NCards = 0;
};

// One card at one moment, read through a TKM2208 that has it selected: inputs and counters by
// the component's readers, outputs as the block holds them (DAVoltage, DigOutBits). A card the
// driver does not serve (ServedCard.h) is not read at all: its reading is zeros, Served false.
struct TCardReading {
  std::int32_t Card = 0;
  bool Served = false;        // the driver serves the card (NCards)
  bool Active = false;        // the component's Active
  bool YellowLamp = false;    // what its Paint draws: a block whose RunFlag is not 0
  double AnalogIn[16] = {};   // volts, GetAnalogIn
  double AnalogOut[16] = {};  // volts, DAVoltage by the channel's range code
  double AnalogOutWritten[16] = {};  // volts last written through the component's channel set
  std::uint8_t DigitalIn = 0;     // GetDigitalIn 0 to 7 as bits
  std::uint16_t DigitalOut = 0;   // DigOutBits, outputs 0 to 15
  std::int32_t Pulses = 0;        // GetCountPulses
  double Seconds = 0.0;           // GetCountTime
  std::uint16_t Port = 0;         // GetBasePort
};

THeaderReading ReadHeader();
TCardReading ReadCard(const KM2208::TKM2208& component);

// "yellow" or "red".
const char* LampName(bool yellow);
// The low `count` bits of `value`, the highest first: Bits(5, 4) is "0101".
std::string Bits(unsigned value, int count);
// Volts as "+1.234 V"-like text of a fixed width: sign, two digits, three decimals.
std::string Volts(double volts);
// A bar of `width` characters for -10 to +10 V: '|' at 0 V, '#' from there to the value.
std::string VoltsBar(double volts, int width);
// The shortest text that reads back as the same double.
std::string Number(double value);

}  // namespace Tool
