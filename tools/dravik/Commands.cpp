// Commands.cpp - the dravik tool's subcommands: status, activate, write, read and lamp.
#include "Commands.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "BlockAccess.h"
#include "BlockJson.h"
#include "Driver.h"
#include "Dravik.h"
#include "KM2208.h"
#include "PngFile.h"
#include "ServedCard.h"
#include "platform/window/WinApi.h"

namespace Tool {

namespace {

// The units for the length of one command, explaining a missing driver (Driver.h).
using TLibrary = TUnits;

// The shortest text that reads back as the same double.
std::string Number(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminating zero, so the end pointer sets the length. 32 characters hold
  // the longest shortest form of a double, which is 24.
  return std::string(text, result.ptr);
}

void PrintChannel() {
  std::printf("Driver: hDravikVxd 0x%08X  RTD ", hDravikVxd);
  if (RTD != nullptr)
    // As an address is written on either system (printf's %p differs between them).
    std::printf("0x%" PRIxPTR "\n", reinterpret_cast<std::uintptr_t>(RTD));
  else
    std::printf("none\n");
}

// Needs a block that is not null. Each field is loaded on its own, so values printed together may
// come from different moments while the driver runs. Every record is printed, and those of cards
// not served are marked.
void PrintBlock(TRTDBlock* block) {
  std::printf("Header: Fscan %u  Mainsf %u  State %d  RunFlag %u  CallBack 0x%08X  Signature %u  NCards %u\n",
              Rtd::Fscan(block).Load(), Rtd::Mainsf(block).Load(), Rtd::State(block).Load(),
              Rtd::RunFlag(block).Load(), Rtd::CallBack(block).Load(), Rtd::Signature(block).Load(),
              Rtd::NCards(block).Load());
  for (int card = 0; card < Rtd::CardCount; ++card) {
    std::printf("Card %d%s: Port 0x%03X  ScanCount %u  PulseCount %u  DigInBits 0x%08X  DigOutBits 0x%08X  ActivateFlag %u\n",
                card, CardServed(card) ? "" : " (not served: the block's record only)", Rtd::Port(block, card).Load(), Rtd::ScanCount(block, card).Load(),
                Rtd::PulseCount(block, card).Load(), Rtd::DigInBits(block, card).Load(),
                Rtd::DigOutBits(block, card).Load(), Rtd::ActivateFlag(block, card).Load());
    std::printf("  ADCounts:");
    for (int channel = 0; channel < Rtd::ChannelCount; ++channel) std::printf(" %d", Rtd::ADCounts(block, card, channel).Load());
    std::printf("\n  AD volts:");
    for (int channel = 0; channel < Rtd::ChannelCount; ++channel) std::printf(" %.4f", ADVoltage(card, channel));
    std::printf("\n  DACounts:");
    for (int channel = 0; channel < Rtd::ChannelCount; ++channel) std::printf(" %u", Rtd::DACounts(block, card, channel).Load());
    std::printf("\n  DA volts:");
    for (int channel = 0; channel < Rtd::ChannelCount; ++channel) std::printf(" %.4f", DAVoltage(card, channel));
    std::printf("\n");
  }
}

}  // namespace

// Text or JSON is printed even without a block, and only the exit code then tells the difference:
// 0 with a block, 1 without.
int Status(bool json) {
  TLibrary library(/*quiet=*/true);  // the route is part of the status
  if (json) {
    std::printf("%s\n", ReadableJson(BlockJson()).c_str());
  } else {
    PrintChannel();
    std::printf("Route: %s\n", DriverRouteText().c_str());
    if (RTD != nullptr) PrintBlock(RTD);
  }
  return RTD != nullptr ? 0 : 1;
}

// The units are declared first so that they outlive the component, which ends with its own branch
// before the block is read.
int Activate(bool on) {
  TLibrary library;
  if (RTD == nullptr) return 1;
  if (on) {
    KM2208::TKM2208 component(nullptr);
    component.SetActive(true);
    // Destroying the component sends nothing: acquisition stays enabled.
  } else {
    DravikEnable(false);
  }
  // RTD is read again because the request just sent may have changed it, so the test at the top no
  // longer vouches for it.
  TRTDBlock* block = RTD;
  if (block == nullptr) {
    std::fprintf(stderr, "dravik: the driver's reply gave no block\n");
    return 1;
  }
  std::printf("State %d  RunFlag %u\n", Rtd::State(block).Load(), Rtd::RunFlag(block).Load());
  return 0;
}

// The card is checked before anything uses it, as it indexes the block and DACRanges directly. The
// channel is not checked here, so the caller must pass one the card has.
int WriteAnalogOut(std::int32_t card, std::int32_t channel, double volts) {
  TLibrary library;
  if (RTD == nullptr) return 1;
  if (!CheckServedCard(card)) return 1;
  KM2208::TKM2208 component(nullptr);
  component.SelectCard(card);
  component.GetAnalogOut()->SetOutput(channel, volts);
  // Reads back what the channel set kept, not the argument: a request for 12 V is reported as 10
  // V.
  const double limited = component.GetAnalogOut()->GetOutPut(channel);
  // The last figure is converted back from the stored count, so it can differ slightly from the
  // limited volts by the rounding to whole counts.
  std::printf("card %d analog output %d: %s V, DACounts %u, range code %u, reads %s V\n", card, channel,
              Number(limited).c_str(), Rtd::DACounts(RTD, card, channel).Load(), DACRanges[card][channel],
              Number(DAVoltage(card, channel)).c_str());
  return 0;
}

// Prints the whole word after the change, so the other outputs show too: output 5 alone on gives
// 0x00000020.
int WriteDigitalOut(std::int32_t card, std::int32_t channel, bool on) {
  TLibrary library;
  if (RTD == nullptr) return 1;
  if (!CheckServedCard(card)) return 1;
  KM2208::TKM2208 component(nullptr);
  component.SelectCard(card);
  component.GetDigitalOut()->SetOutput(channel, on);
  std::printf("card %d digital output %d: %s, DigOutBits 0x%08X\n", card, channel, on ? "on" : "off",
              Rtd::DigOutBits(RTD, card).Load());
  return 0;
}

// Prints the bare value without a label. The channel matters to the analog and digital inputs
// only; the counter, time and port ignore it.
int Read(TReading what, std::int32_t card, std::int32_t channel) {
  TLibrary library;
  if (RTD == nullptr) return 1;
  if (!CheckServedCard(card)) return 1;
  KM2208::TKM2208 component(nullptr);
  component.SelectCard(card);
  switch (what) {
    case TReading::AnalogIn: std::printf("%s\n", Number(component.GetAnalogIn(channel)).c_str()); break;
    case TReading::DigitalIn: std::printf("%s\n", component.GetDigitalIn(channel) ? "on" : "off"); break;
    case TReading::Counter: std::printf("%d\n", component.GetCountPulses()); break;
    case TReading::Time: std::printf("%s\n", Number(component.GetCountTime()).c_str()); break;
    case TReading::Port: std::printf("0x%03X\n", unsigned{component.GetBasePort()}); break;
  }
  return 0;
}

// Unlike the other component commands this one goes on without a block, and running then stays
// false, which names the lamp red.
int Lamp(const std::string& path, int scale) {
  TLibrary library;
  TRgbPicture picture;
  bool running = false;
  {
    KM2208::TKM2208 component(nullptr);
    // Sampled just before painting, so that the word printed at the end belongs to the picture and
    // not to a later state.
    running = RTD != nullptr && Rtd::RunFlag(RTD).Load() != 0;
    picture = PaintedPicture(component);
  }
  // An empty picture is how a failed painting shows, and it is caught before scaling and writing.
  if (picture.Width <= 0) {
    std::fprintf(stderr, "dravik: cannot paint the lamp: the system gave no bitmap in memory to paint into\n");
    return 1;
  }
  const Platform::TStatus written = WritePng(path, Scaled(picture, scale));
  if (!written) {
    std::fprintf(stderr, "dravik: %s\n", written.Error().Describe().c_str());
    return 1;
  }
  // Reached only once the file is written. The size is that of the scaled picture: 24 x 24 at
  // scale 4 is reported as 96 x 96.
  std::printf("%s: %d x %d, %s lamp\n", path.c_str(), picture.Width * scale, picture.Height * scale,
              running ? "yellow" : "red");
  return 0;
}

}  // namespace Tool
