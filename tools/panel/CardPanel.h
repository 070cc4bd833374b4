// CardPanel.h - what the panel shows and sets.
// One TKM2208 per card, the settings, and the state as JSON.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DriverLink.h"
#include "KM2208.h"
#include "SettingsFile.h"
#include "platform/base/Result.h"

namespace Tool::Panel {

// The panel's application of the library: it loads the units, holds one TKM2208 for each of
// the four card records (component i has card i selected), and does what the page asks
// through them and through the driver interface, as an application would. Everything here
// runs on the user-interface thread (UiThread.h), where it is created and freed.
class TCardPanel {
public:
  static constexpr int CardCount = 4;
  static constexpr int ChannelCount = 16;
  static constexpr int RangeCodeCount = 3;  // 0: -10 to +10 V, 1: 0 to +10 V, 2: -5 to +5 V

  TCardPanel();   // Initialize, then the four components and the look at the driver
  ~TCardPanel();  // the components, then Finalize
  TCardPanel(const TCardPanel&) = delete;
  TCardPanel& operator=(const TCardPanel&) = delete;

  // What `dravik status --json` prints.
  nlohmann::ordered_json Status() const;
  // {"Status": Status(), "Panel": {...}}: the status, and what only the components and the
  // settings hold: Driver, Block, Live (a driver answers), Route (which driver, DriverRouteText),
  // Waiting (since when none answers, "" while one does), Comeback (what came with the last
  // driver that came back), Present, Message, ActiveNote, RunFlag, LampVersion, LastSave,
  // SaveError, SettingsFile (the registry file's present values: Path, Error, DACRanges,
  // DefOutput), and for each card Served, Active, BasePort, CountPulses, CountTime, AnalogOut and
  // DigitalOut (the channel sets' values: what was last written through the component),
  // WrittenHere (for each analog output, whether this panel wrote it at all), Held
  // (what the card holds: AnalogOut in volts from DACounts by the range codes, DigitalOut from
  // DigOutBits; null for a card not served), DACRanges and DefOutput (this panel's). What the page
  // draws, what every change answers with.
  nlohmann::ordered_json State() const;

  // "" when `card` may be acted on; else the refusal that names it (ServedCard.h). Without a
  // block nothing is refused: the components then do nothing, and the page says why.
  std::string Refusal(int card) const;

  // Each takes indices already checked (card 0 to 3, channel 0 to 15, code 0 to 2).
  void SetActive(int card, bool active);
  void SetAnalogOut(int card, int channel, double volts);
  void SetDigitalOut(int card, int channel, bool on);
  void ResetCount(int card);
  void SetRangeCode(int card, int channel, std::uint8_t code);
  void SetDefaultOutput(int card, std::uint16_t word);
  // Saves this panel's changes of the settings, and only those: the file is read again, and
  // what other programs saved since the panel read it stays (SaveMerged). The result, and the
  // reason of a save refused or failed, are kept for the state; the error's kind is Refused
  // for a value another program saved too (which the panel then takes from the file, so that
  // setting it again and saving keeps this panel's value), another for a save that wrote
  // nothing.
  Platform::TStatus Save();

  // The component's lamp as it paints it, as a PNG.
  Platform::TResult<std::string> LampPng(int card);

  // Called at every tick: looks at the driver (DriverLink.h), reads the settings file again when
  // it changed, and repaints the lamps when the driver's RunFlag changed (the component
  // repaints only when its own Active changes). True when the lamps were repainted.
  bool Sample();

private:
  bool RunFlagNow() const;

  std::vector<std::unique_ptr<KM2208::TKM2208>> FComponents;
  std::array<std::uint16_t, CardCount> FWrittenHere{};  // the analog outputs this panel wrote, by card
  bool FRunFlag = false;
  std::uint64_t FLampVersion = 1;
  bool FHadBlock = false;      // there was a block at some moment
  bool FRequestFailed = false;  // the last driver request sent for the page left no block
  std::optional<bool> FLastSave;
  std::string FSaveError;
  std::optional<Tool::TDriverLink> FLink;  // made after the load, in the constructor
  Tool::TSettingsValues FLoaded;  // the settings as this panel last read or saved them
  Tool::TOwnChanges FOwn;         // what the page changed since
  Tool::TSettingsFile FFile;      // the file's present values
  std::uint32_t FTicks = 0;
};

}  // namespace Tool::Panel
