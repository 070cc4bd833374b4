// CardView.cpp - reading one card through a TKM2208, and the texts that show it.
#include "CardView.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "BlockAccess.h"
#include "Dravik.h"
#include "ServedCard.h"

namespace Tool {

THeaderReading ReadHeader() {
  THeaderReading header;
  TRTDBlock* block = RTD;
  if (block == nullptr) return header;
  header.Block = true;
  header.State = Rtd::State(block).Load();
  header.RunFlag = Rtd::RunFlag(block).Load();
  header.Fscan = Rtd::Fscan(block).Load();
  header.NCards = Rtd::NCards(block).Load();
  return header;
}

TCardReading ReadCard(const KM2208::TKM2208& component) {
  TCardReading reading;
  reading.Card = component.GetSelectedCard();
  reading.Active = component.GetActive();
  TRTDBlock* block = RTD;
  reading.YellowLamp = block != nullptr && Rtd::RunFlag(block).Load() != 0;
  for (int channel = 0; channel < Rtd::ChannelCount; ++channel)
    reading.AnalogOutWritten[channel] = component.GetAnalogOut()->GetOutPut(channel);
  // The card index reaches the block and the conversions only once it is known to be served.
  reading.Served = CardServed(reading.Card);
  if (!reading.Served) return reading;
  for (int channel = 0; channel < Rtd::ChannelCount; ++channel) {
    reading.AnalogIn[channel] = component.GetAnalogIn(channel);
    reading.AnalogOut[channel] = DAVoltage(reading.Card, channel);
  }
  for (int input = 0; input < 8; ++input)
    if (component.GetDigitalIn(input)) reading.DigitalIn = static_cast<std::uint8_t>(reading.DigitalIn | (1u << input));
  if (block != nullptr) reading.DigitalOut = static_cast<std::uint16_t>(Rtd::DigOutBits(block, reading.Card).Load());
  reading.Pulses = component.GetCountPulses();
  reading.Seconds = component.GetCountTime();
  reading.Port = component.GetBasePort();
  return reading;
}

const char* LampName(bool yellow) { return yellow ? "yellow" : "red"; }

std::string Bits(unsigned value, int count) {
  std::string text;
  for (int bit = count - 1; bit >= 0; --bit) text += ((value >> bit) & 1u) != 0 ? '1' : '0';
  return text;
}

std::string Volts(double volts) {
  char text[32];
  std::snprintf(text, sizeof text, "%+7.3f V", volts);
  return text;
}

std::string VoltsBar(double volts, int width) {
  if (width < 3) return std::string(static_cast<std::size_t>(width > 0 ? width : 0), ' ');
  std::string bar(static_cast<std::size_t>(width), ' ');
  const int zero = width / 2;
  // Cells from the zero mark towards the value, one for each 10/zero volts begun; beyond
  // +-10 V or not a number, the bar stops at its end.
  const double limited = std::isnan(volts) ? 0.0 : std::fmax(-10.0, std::fmin(10.0, volts));
  const int cells = static_cast<int>(std::ceil(std::fabs(limited) / 10.0 * zero - 1e-9));
  for (int cell = 1; cell <= cells && cell <= zero; ++cell) {
    const int at = limited < 0 ? zero - cell : zero + cell;
    if (at >= 0 && at < width) bar[static_cast<std::size_t>(at)] = '#';
  }
  bar[static_cast<std::size_t>(zero)] = '|';
  return bar;
}

std::string Number(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

}  // namespace Tool
