// CardPanel.h - what the panel shows and sets: one TKM2208 per card, the settings, and the state as JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KM2208.h"
#include "platform/Result.h"

namespace Panel {

// The panel's application of the library: it loads the units, holds one TKM2208 for each of
// the four card records (component i has card i selected), and does what the page asks
// through them and through the driver interface, as an application would. Everything here
// runs on the user-interface thread (UiThread.h), where it is created and freed.
class TCardPanel {
public:
  static constexpr int CardCount = 4;
  static constexpr int ChannelCount = 16;
  static constexpr int RangeCodeCount = 3;  // 0: -10 to +10 V, 1: 0 to +10 V, 2: -5 to +5 V

  TCardPanel();   // Initialize, then the four components
  ~TCardPanel();  // the components, then Finalize
  TCardPanel(const TCardPanel&) = delete;
  TCardPanel& operator=(const TCardPanel&) = delete;

  // What `dravik status --json` prints.
  nlohmann::ordered_json Status() const;
  // {"Status": Status(), "Panel": {...}}: the status, and what only the components and the
  // settings hold: Driver, Block, Present, Message, RunFlag, LampVersion, LastSave, and for each
  // card Active, BasePort, CountPulses, CountTime, AnalogOut and DigitalOut (the channel sets'
  // values), DACRanges and DefOutput. What the page draws, what every change answers with.
  nlohmann::ordered_json State() const;

  // Each takes indices already checked (card 0 to 3, channel 0 to 15, code 0 to 2).
  void SetActive(int card, bool active);
  void SetAnalogOut(int card, int channel, double volts);
  void SetDigitalOut(int card, int channel, bool on);
  void ResetCount(int card);
  void SetRangeCode(int card, int channel, std::uint8_t code);
  void SetDefaultOutput(int card, std::uint16_t word);
  // DravikSaveRegistry; its result is also kept for the state.
  bool Save();

  // The component's lamp as it paints it, as a PNG.
  Platform::TResult<std::string> LampPng(int card);

  // Called at every tick: repaints the lamps when the driver's RunFlag changed (the component
  // repaints only when its own Active changes). True when it did.
  bool Sample();

private:
  bool RunFlagNow() const;

  std::vector<std::unique_ptr<KM2208::TKM2208>> FComponents;
  bool FRunFlag = false;
  std::uint64_t FLampVersion = 1;
  bool FHadBlock = false;      // there was a block at some moment
  bool FRequestFailed = false;  // the last driver request sent for the page left no block
  std::optional<bool> FLastSave;
};

}  // namespace Panel
