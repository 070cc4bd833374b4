// KM2208.cpp - the output channel sets and the card component.
// Step by step as the unit's description gives them.
#include "KM2208.h"

#include <cstdint>
#include <limits>

#include "vcl/ModuleInstance.h"
#include "platform/window/WinApi.h"

namespace KM2208 {

namespace {

using Detail::IsCard;
using Detail::IsChannel;

constexpr std::int32_t ChannelCount = 16;
constexpr int LampSize = 24;

// One less, without overflowing at the lowest int.
int Before(int value) { return value > std::numeric_limits<int>::min() ? value - 1 : value; }

// The bitmap resource `name` of the module that holds this code, never of another module.
Platform::Win32::HBITMAP LoadLamp(const char* name) {
  using namespace Platform::Win32;
  return LoadBitmapA(Vcl::HInstance(), name);
}

}  // namespace

// ---- TAnalogOut -----------------------------------------------------------------------------

void TAnalogOut::SetOutput(std::int32_t index, double value) {
  if (!IsChannel(index)) return;
  // These two tests, in this order: NaN fails the first, as every comparison with it does.
  if (!(value >= -10.0))
    value = -10.0;
  else if (value > 10.0)
    value = 10.0;
  if (RTD != nullptr && IsCard(FCard)) SetDAVoltage(FCard, index, value);
  FValues[index] = value;
}

// ---- TKM2208 --------------------------------------------------------------------------------

TKM2208::TKM2208(Vcl::TComponent* owner) : TCustomControl(owner) {
  SetHeight(LampSize);
  SetWidth(LampSize);
  FAnalogOut = std::make_unique<TAnalogOut>();
  FDigitalOut = std::make_unique<TDigitalOut>();
  // A lamp that does not load leaves its bitmap empty, which draws nothing.
  FYellowLamp = std::make_unique<Vcl::TBitmap>();
  FYellowLamp->SetHandle(LoadLamp("YELLOWBM"));
  FRedLamp = std::make_unique<Vcl::TBitmap>();
  FRedLamp->SetHandle(LoadLamp("REDBM"));
}

TKM2208::~TKM2208() {
  FAnalogOut.reset();
  FDigitalOut.reset();
  FYellowLamp.reset();
  FRedLamp.reset();
}

void TKM2208::SetActive(bool value) {
  if (value == FActive) return;
  if (RTD == nullptr) return;
  FActive = value;
  DravikEnable(value);
  Invalidate();
  if (!value) return;
  // The enable request's reply replaced RTD.
  if (TRTDBlock* block = RTD; block != nullptr && Rtd::State(block).Load() < 3) DravikActivate();
  ResetCount();
  if (FOnActivate.Assigned()) FOnActivate(this);
}

void TKM2208::SelectCard(std::int32_t index) {
  if (index == FSelectedCard) return;
  FSelectedCard = index;
  FAnalogOut->FCard = index;
  FDigitalOut->FCard = index;
}

void TKM2208::SetAnalogOut(const TAnalogOut* value) {
  if (value == nullptr || value == FAnalogOut.get()) return;
  for (std::int32_t channel = 0; channel < ChannelCount; ++channel)
    FAnalogOut->SetOutput(channel, value->GetOutPut(channel));
}

void TKM2208::SetDigitalOut(const TDigitalOut* value) {
  if (value == nullptr || value == FDigitalOut.get()) return;
  for (std::int32_t channel = 0; channel < ChannelCount; ++channel)
    FDigitalOut->SetOutput(channel, value->GetOutPut(channel));
}

double TKM2208::GetCountTime() const {
  TRTDBlock* block = RTD;
  if (block == nullptr || !IsCard(FSelectedCard)) return 0.0;
  const std::uint16_t scansPerSecond = Rtd::Fscan(block).Load();
  if (scansPerSecond == 0) return 0.0;
  const auto scans =
      static_cast<std::int32_t>(Rtd::ScanCount(block, FSelectedCard).Load() - static_cast<std::uint32_t>(FTimeBase));
  return static_cast<double>(scans) / static_cast<double>(scansPerSecond);
}

void TKM2208::ResetCount() {
  TRTDBlock* block = RTD;
  if (block == nullptr || !IsCard(FSelectedCard)) return;
  FTimeBase = static_cast<std::int32_t>(Rtd::ScanCount(block, FSelectedCard).Load());
  FPulseBase = static_cast<std::int32_t>(Rtd::PulseCount(block, FSelectedCard).Load());
}

double TKM2208::GetAnalogIn(std::int32_t channel) const {
  if (RTD == nullptr || !IsCard(FSelectedCard) || !IsChannel(channel)) return 0.0;
  return ADVoltage(FSelectedCard, channel);
}

void TKM2208::Paint() {
  TCustomControl::Paint();
  Vcl::TCanvas* canvas = GetCanvas();
  canvas->Rectangle(0, 0, Before(GetWidth()), Before(GetHeight()));
  TRTDBlock* block = RTD;
  const bool running = block != nullptr && Rtd::RunFlag(block).Load() != 0;
  canvas->Draw(0, 0, running ? FYellowLamp.get() : FRedLamp.get());
  if (GetWidth() != LampSize) SetWidth(LampSize);
  if (GetHeight() != LampSize) SetHeight(LampSize);
}

}  // namespace KM2208
