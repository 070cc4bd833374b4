// Component_bench.cpp - the component's reads and the channel sets' writes.
// Each against the plain accesses it wraps, and one paint of the lamp.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "BlockAccess.h"
#include "Dravik.h"
#include "KM2208.h"
#include "platform/window/WinApi.h"

namespace {

// A block of our own in place of the driver's, page-aligned as a driver's mapping is; the
// component only reads RTD.
alignas(4096) unsigned char BlockMemory[sizeof(TRTDBlock)];

class TBenchBlock {
public:
  TBenchBlock() {
    std::memset(BlockMemory, 0, sizeof BlockMemory);
    FBlock = reinterpret_cast<TRTDBlock*>(BlockMemory);
    for (int channel = 0; channel < 16; ++channel) Rtd::ADCounts(FBlock, 1, channel).Store(static_cast<std::int16_t>(channel * 2047 - 16000));
    Rtd::DigInBits(FBlock, 1).Store(0xA5);
    RTD = FBlock;
  }
  ~TBenchBlock() { RTD = nullptr; }
  TRTDBlock* Block() const { return FBlock; }

private:
  TRTDBlock* FBlock;
};

// The channel changes with every call, as it would in a scan over the inputs.

void BM_GetAnalogIn(benchmark::State& state) {
  TBenchBlock block;
  KM2208::TKM2208 component(nullptr);
  component.SelectCard(1);
  std::int32_t channel = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(component.GetAnalogIn(channel));
    channel = (channel + 1) & 15;
  }
}
BENCHMARK(BM_GetAnalogIn);

// What GetAnalogIn wraps: the driver interface's conversion of the count.
void BM_ADVoltagePlain(benchmark::State& state) {
  TBenchBlock block;
  std::int32_t channel = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ADVoltage(1, channel));
    channel = (channel + 1) & 15;
  }
}
BENCHMARK(BM_ADVoltagePlain);

void BM_GetDigitalIn(benchmark::State& state) {
  TBenchBlock block;
  KM2208::TKM2208 component(nullptr);
  component.SelectCard(1);
  std::int32_t input = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(component.GetDigitalIn(input));
    input = (input + 1) & 7;
  }
}
BENCHMARK(BM_GetDigitalIn);

// What an application writes without the component: RTD taken and tested, one plain load of
// the word and a test of the bit.
void BM_DigInBitPlain(benchmark::State& state) {
  TBenchBlock block;
  std::int32_t input = 0;
  for (auto _ : state) {
    TRTDBlock* rtd = RTD;
    benchmark::DoNotOptimize(rtd != nullptr && ((Rtd::DigInBits(rtd, 1).Load() >> input) & 1u) != 0);
    benchmark::ClobberMemory();
    input = (input + 1) & 7;
  }
}
BENCHMARK(BM_DigInBitPlain);

void BM_AnalogSetOutput(benchmark::State& state) {
  TBenchBlock block;
  KM2208::TKM2208 component(nullptr);
  component.SelectCard(1);
  KM2208::TAnalogOut* set = component.GetAnalogOut();
  std::int32_t channel = 0;
  double volts = -9.5;
  for (auto _ : state) {
    set->SetOutput(channel, volts);
    channel = (channel + 1) & 15;
    volts = volts < 9.0 ? volts + 0.37 : -9.5;
  }
}
BENCHMARK(BM_AnalogSetOutput);

// What the analog set wraps: the conversion and the store of the count.
void BM_SetDAVoltagePlain(benchmark::State& state) {
  TBenchBlock block;
  std::int32_t channel = 0;
  double volts = -9.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(SetDAVoltage(1, channel, volts));
    channel = (channel + 1) & 15;
    volts = volts < 9.0 ? volts + 0.37 : -9.5;
  }
}
BENCHMARK(BM_SetDAVoltagePlain);

void BM_DigitalSetOutput(benchmark::State& state) {
  TBenchBlock block;
  KM2208::TKM2208 component(nullptr);
  component.SelectCard(1);
  KM2208::TDigitalOut* set = component.GetDigitalOut();
  std::int32_t channel = 0;
  for (auto _ : state) {
    set->SetOutput(channel, (channel & 1) != 0);
    channel = (channel + 1) & 15;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DigitalSetOutput);

// RTD taken and tested, and a plain read-modify-write of DigOutBits.
void BM_DigOutBitPlain(benchmark::State& state) {
  TBenchBlock block;
  std::int32_t channel = 0;
  for (auto _ : state) {
    if (TRTDBlock* rtd = RTD; rtd != nullptr) Rtd::ChangeDigOutBit(rtd, 1, channel, (channel & 1) != 0);
    channel = (channel + 1) & 15;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DigOutBitPlain);

// One paint cycle of the lamp in the component's window: invalidate, erase, frame and lamp.
void BM_PaintLamp(benchmark::State& state) {
  TBenchBlock block;
  KM2208::TKM2208 component(nullptr);
  component.GetHandle();
  component.Update();
  std::uint16_t running = 0;
  for (auto _ : state) {
    Rtd::RunFlag(block.Block()).Store(running);
    component.Repaint();
    running ^= 1;
  }
}
BENCHMARK(BM_PaintLamp);

// The same paint into a memory device context, as the Windows tests and a print would do it.
void BM_PaintLampToMemory(benchmark::State& state) {
  using namespace Platform::Win32;
  TBenchBlock block;
  KM2208::TKM2208 component(nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateBitmap(24, 24, 1, 32, nullptr);
  HGDIOBJ previous = SelectObject(dc, bitmap);
  for (auto _ : state) component.PaintTo(dc, 0, 0);
  SelectObject(dc, previous);
  DeleteObject(bitmap);
  DeleteDC(dc);
}
BENCHMARK(BM_PaintLampToMemory);

}  // namespace
