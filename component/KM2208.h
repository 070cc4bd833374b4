// KM2208.h - unit KM2208.
// The output channel sets TAnalogOut and TDigitalOut, and the card component TKM2208.
#pragma once

#include <cstdint>
#include <memory>

#include "BlockAccess.h"
#include "Dravik.h"
#include "vcl/Classes.h"
#include "vcl/Controls.h"
#include "vcl/Graphics.h"

// TKM2208 stands for one of the up to four cards on a form: it switches acquisition on and off,
// selects the card record of the driver's shared block that its operations address, owns that
// card's two output channel sets, reads the card's inputs and counters, and paints a 24 × 24
// status lamp, yellow while the driver reports acquisition running and red otherwise.
//
// Every operation that touches the shared block takes RTD at that moment and does nothing,
// giving 0, 0.0 or false, when it is null. Nothing here throws or reports an error.
//
// Decided here, where the card's description leaves it to the implementation:
// - A selected card outside 0 to 3 (SelectCard takes any index) never leads to a read or write
//   outside the four card records: writes through the channel sets still limit and cache their
//   values but touch no block; GetBasePort, GetCountPulses, GetCountTime, GetDigitalIn and
//   GetAnalogIn give 0, 0.0 or false; ResetCount (and so SetActive's reset) takes no baselines.
// - GetAnalogIn with a channel outside 0 to 15 gives 0.0 and reads nothing.
// - Assigning another set through SetAnalogOut or SetDigitalOut copies its sixteen values into
//   the set the component owns, each through that set's SetOutput (so limited, and written to
//   the selected card when there is a block), and the caller keeps the set it passed. The
//   component therefore never holds a null set, and each set is freed exactly once. A null set,
//   or the owned set itself, changes nothing.
namespace KM2208 {

class TKM2208;

// The sixteen analog outputs of one card, set in volts. A write is limited to -10 V to +10 V,
// goes to the card's record when there is a block, and is cached; a read answers from the cache.
class TAnalogOut : public Vcl::TPersistent {
public:
  // The value last written to channel `index` (0 to 15), after limiting; 0.0 for any other index.
  double GetOutPut(std::int32_t index) const;
  // Limits `value` (NaN and -infinity become -10.0, +infinity +10.0), converts it by the
  // channel's range code into the card's DACounts when there is a block, and caches it.
  // Any index outside 0 to 15 changes nothing.
  void SetOutput(std::int32_t index, double value);

  // The published-property table: Output01 to Output16 (KM2208Properties.cpp).
  static const Vcl::TClassInfo ClassInfo;

private:
  friend class TKM2208;  // the owner keeps FCard equal to its selected card
  static const Vcl::TPropInfo PublishedProperties[];

  std::int32_t FCard = 0;
  double FValues[16] = {};
};

// The sixteen digital outputs of one card: bit `index` of the card's DigOutBits.
class TDigitalOut : public Vcl::TPersistent {
public:
  // The state last written to channel `index` (0 to 15); false for any other index.
  bool GetOutPut(std::int32_t index) const;
  // Sets (true) or clears (false) bit `index` of the card's DigOutBits by one read-modify-write
  // of the word when there is a block, and caches the state. Any index outside 0 to 15 changes
  // nothing; bits 16 to 31 are never changed.
  void SetOutput(std::int32_t index, bool value);

  // The published-property table: Output01 to Output16 (KM2208Properties.cpp).
  static const Vcl::TClassInfo ClassInfo;

private:
  friend class TKM2208;
  static const Vcl::TPropInfo PublishedProperties[];

  std::int32_t FCard = 0;
  bool FValues[16] = {};
};

class TKM2208 : public Vcl::TCustomControl {
public:
  // A component on card 0, inactive, 24 × 24, with two new channel sets and its two lamps
  // loaded from the resources of the module that holds it. Touches no block.
  explicit TKM2208(Vcl::TComponent* owner);
  // Frees the sets and the lamps; sends nothing to the driver (acquisition stays as it is).
  ~TKM2208() override;

  // Whether this component asked the driver to enable acquisition. SetActive, with a block:
  // the enable request, a repaint request and, switching on, the activation request while the
  // driver's State is below 3, a reset of the counters and the OnActivate handler.
  bool GetActive() const { return FActive; }
  void SetActive(bool value);

  // The card (0 to 3) that the operations and both channel sets address.
  std::int32_t GetSelectedCard() const { return FSelectedCard; }
  void SelectCard(std::int32_t index);

  TAnalogOut* GetAnalogOut() const { return FAnalogOut.get(); }
  void SetAnalogOut(const TAnalogOut* value);
  TDigitalOut* GetDigitalOut() const { return FDigitalOut.get(); }
  void SetDigitalOut(const TDigitalOut* value);

  const Vcl::TNotifyEvent& GetOnActivate() const { return FOnActivate; }
  void SetOnActivate(const Vcl::TNotifyEvent& value) { FOnActivate = value; }

  // The selected card's base port.
  std::uint16_t GetBasePort() const;
  // Pulses counted since the last ResetCount, modulo 2^32.
  std::int32_t GetCountPulses() const;
  // Seconds since the last ResetCount, from the scans and Fscan; 0.0 when Fscan is 0.
  double GetCountTime() const;
  // Takes the selected card's ScanCount and PulseCount as the new baselines.
  void ResetCount();
  // Digital input `index` (0 to 7) of the selected card; false for any other index.
  bool GetDigitalIn(std::int32_t index) const;
  // Analog input `channel` (0 to 15) of the selected card in volts.
  double GetAnalogIn(std::int32_t channel) const;

  // The published-property table: the controls' nine, then Active, SelectedCard, AnalogOut,
  // DigitalOut, OnActivate and Visible (KM2208Properties.cpp).
  static const Vcl::TClassInfo ClassInfo;

protected:
  // The frame, then the lamp of the driver's RunFlag; then the size back to 24 × 24.
  void Paint() override;

private:
  static const Vcl::TPropInfo PublishedProperties[];

  bool FActive = false;
  Vcl::TNotifyEvent FOnActivate;
  std::int32_t FSelectedCard = 0;
  std::int32_t FTimeBase = 0;
  std::int32_t FPulseBase = 0;
  std::unique_ptr<TAnalogOut> FAnalogOut;
  std::unique_ptr<TDigitalOut> FDigitalOut;
  std::unique_ptr<Vcl::TBitmap> FYellowLamp;
  std::unique_ptr<Vcl::TBitmap> FRedLamp;
};

// ---- Inline: what applications call in their scan loops, where a call would cost more than the
// access itself.

namespace Detail {
inline bool IsChannel(std::int32_t index) { return index >= 0 && index < 16; }
// SelectCard does not limit the card: no card outside the four records is ever touched.
inline bool IsCard(std::int32_t card) { return card >= 0 && card < Rtd::CardCount; }
}  // namespace Detail

inline double TAnalogOut::GetOutPut(std::int32_t index) const {
  return Detail::IsChannel(index) ? FValues[index] : 0.0;
}

inline bool TDigitalOut::GetOutPut(std::int32_t index) const { return Detail::IsChannel(index) && FValues[index]; }

inline void TDigitalOut::SetOutput(std::int32_t index, bool value) {
  if (!Detail::IsChannel(index)) return;
  if (TRTDBlock* block = RTD; block != nullptr && Detail::IsCard(FCard)) Rtd::ChangeDigOutBit(block, FCard, index, value);
  FValues[index] = value;
}

inline std::uint16_t TKM2208::GetBasePort() const {
  TRTDBlock* block = RTD;
  if (block == nullptr || !Detail::IsCard(FSelectedCard)) return 0;
  return Rtd::Port(block, FSelectedCard).Load();
}

inline std::int32_t TKM2208::GetCountPulses() const {
  TRTDBlock* block = RTD;
  if (block == nullptr || !Detail::IsCard(FSelectedCard)) return 0;
  // Unsigned, so that the difference wraps modulo 2^32; read back as signed.
  const std::uint32_t pulses = Rtd::PulseCount(block, FSelectedCard).Load() - static_cast<std::uint32_t>(FPulseBase);
  return static_cast<std::int32_t>(pulses);
}

inline bool TKM2208::GetDigitalIn(std::int32_t index) const {
  TRTDBlock* block = RTD;
  if (block == nullptr || !Detail::IsCard(FSelectedCard)) return false;
  if (index < 0 || index > 7) return false;
  return ((Rtd::DigInBits(block, FSelectedCard).Load() >> index) & 1u) != 0;
}

}  // namespace KM2208
