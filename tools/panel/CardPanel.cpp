// CardPanel.cpp - the panel's application of the library.
// Four components, the settings, the state as JSON.
#include "CardPanel.h"

#include <algorithm>

#include "BlockAccess.h"
#include "BlockJson.h"
#include "Dravik.h"
#include "Driver.h"
#include "PngFile.h"
#include "ServedCard.h"

namespace Tool::Panel {

namespace {

// The cards the page shows a panel for: those the driver says it serves.
int PresentCards(TRTDBlock* block) {
  if (block == nullptr) return 0;
  return Tool::ServedCardCount();
}

nlohmann::ordered_json SettingsJson(const Tool::TSettingsValues& values) {
  nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
  for (const auto& row : values.DACRanges) {
    nlohmann::ordered_json codes = nlohmann::ordered_json::array();
    for (const std::uint8_t code : row) codes.push_back(code);
    ranges.push_back(std::move(codes));
  }
  nlohmann::ordered_json json;
  json["DACRanges"] = std::move(ranges);
  json["DefOutput"] = {values.DefOutput[0], values.DefOutput[1], values.DefOutput[2], values.DefOutput[3]};
  return json;
}

// The settings file is looked at every this many ticks (of 50 ms): a stat, and a read when it changed.
constexpr std::uint32_t SettingsLookTicks = 5;

}  // namespace

TCardPanel::TCardPanel() {
  Initialize();
  FHadBlock = RTD != nullptr;
  for (int card = 0; card < CardCount; ++card) {
    auto component = std::make_unique<KM2208::TKM2208>(nullptr);
    component->SelectCard(card);
    FComponents.push_back(std::move(component));
  }
  FLink.emplace();
  FRunFlag = RunFlagNow();
  FLoaded = Tool::TSettingsValues::Library();
  FFile = Tool::ReadSettingsFile();
}

TCardPanel::~TCardPanel() {
  // Freeing a component sends nothing to the driver: acquisition stays as the page left it.
  FComponents.clear();
  Finalize();
}

bool TCardPanel::RunFlagNow() const {
  TRTDBlock* block = RTD;
  return block != nullptr && Rtd::RunFlag(block).Load() != 0;
}

nlohmann::ordered_json TCardPanel::Status() const { return Tool::BlockJson(); }

nlohmann::ordered_json TCardPanel::State() const {
  TRTDBlock* block = RTD;
  nlohmann::ordered_json panel;
  const bool driverOpen = hDravikVxd != DRAVIK_INVALID_HANDLE;
  panel["Driver"] = driverOpen;
  panel["Block"] = block != nullptr;
  panel["Live"] = FLink->Live();
  panel["Route"] = Tool::DriverRouteText();
  panel["Waiting"] = FLink->WaitingText();
  panel["Comeback"] = FLink->ComebackText();
  // A block that no driver updates is never shown as live.
  const int present = FLink->Live() ? PresentCards(block) : 0;
  panel["Present"] = present;
  // What the page shows in place of the card panels, or above them.
  std::string message;
  if (!driverOpen) {
    message = "No driver: could not open DRAVIK.VXD (since " + FLink->Since() +
              "); waiting for one: start dravikd, or serve with --simulate.";
  } else if (!FLink->Live()) {
    message = FLink->WaitingText() + ".";
    message[0] = static_cast<char>(message[0] - 'a' + 'A');
  } else if (block == nullptr) {
    message = FRequestFailed || FHadBlock
                  ? "The driver gave no shared block in its last reply: is it still running?"
                  : "The driver gave no shared block.";
  } else if (Rtd::Signature(block).Load() != DRAVIK_SIGNATURE) {
    message = "Data signature is corrupt: " + std::to_string(Rtd::Signature(block).Load()) + ", not " +
              std::to_string(DRAVIK_SIGNATURE) + ".";
  } else if (present == 0) {
    message = "The driver serves no cards (NCards 0).";
  }
  panel["Message"] = message;
  panel["ActiveNote"] = "Active is one switch for the whole driver: switching it on any card enables or disables "
                        "acquisition on every card; each card's box shows its own component's Active.";
  panel["RunFlag"] = FLink->Live() && RunFlagNow();
  panel["LampVersion"] = FLampVersion;
  panel["LastSave"] = FLastSave ? nlohmann::ordered_json(*FLastSave) : nlohmann::ordered_json(nullptr);
  panel["SaveError"] = FSaveError;
  nlohmann::ordered_json file = SettingsJson(FFile.Values);
  file["Path"] = FFile.Path;
  file["Error"] = FFile.Error ? nlohmann::ordered_json(FFile.Error->Describe()) : nullptr;
  panel["SettingsFile"] = std::move(file);
  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  for (int card = 0; card < CardCount; ++card) {
    const KM2208::TKM2208& component = *FComponents[static_cast<std::size_t>(card)];
    nlohmann::ordered_json entry;
    entry["Card"] = card;
    const bool served = FLink->Live() && Tool::CardServed(card);
    entry["Served"] = served;
    entry["Active"] = component.GetActive();
    entry["BasePort"] = component.GetBasePort();
    entry["CountPulses"] = component.GetCountPulses();
    entry["CountTime"] = component.GetCountTime();
    // The inputs are in the status already (ADVoltage, DigInBits: what GetAnalogIn and
    // GetDigitalIn read), and are not sent twice twenty times a second.
    nlohmann::ordered_json analogOut = nlohmann::ordered_json::array(), digitalOut = nlohmann::ordered_json::array(),
                           ranges = nlohmann::ordered_json::array(), writtenHere = nlohmann::ordered_json::array();
    for (int channel = 0; channel < ChannelCount; ++channel) {
      analogOut.push_back(component.GetAnalogOut()->GetOutPut(channel));
      writtenHere.push_back(((FWrittenHere[static_cast<std::size_t>(card)] >> channel) & 1u) != 0);
      digitalOut.push_back(component.GetDigitalOut()->GetOutPut(channel));
      ranges.push_back(DACRanges[card][channel]);
    }
    entry["AnalogOut"] = std::move(analogOut);
    entry["WrittenHere"] = std::move(writtenHere);
    entry["DigitalOut"] = std::move(digitalOut);
    if (served) {
      // What the card holds, whoever wrote it; the index is checked above.
      nlohmann::ordered_json heldAnalog = nlohmann::ordered_json::array(), heldDigital = nlohmann::ordered_json::array();
      const std::uint32_t bits = Rtd::DigOutBits(block, card).Load();
      for (int channel = 0; channel < ChannelCount; ++channel) {
        heldAnalog.push_back(DAVoltage(card, channel));
        heldDigital.push_back(((bits >> channel) & 1u) != 0);
      }
      entry["Held"] = {{"AnalogOut", std::move(heldAnalog)}, {"DigitalOut", std::move(heldDigital)}};
    } else {
      entry["Held"] = nullptr;
    }
    entry["DACRanges"] = std::move(ranges);
    entry["DefOutput"] = DefOutput[card];
    cards.push_back(std::move(entry));
  }
  panel["Cards"] = std::move(cards);
  nlohmann::ordered_json state;
  state["Status"] = Status();
  state["Panel"] = std::move(panel);
  return state;
}

void TCardPanel::SetActive(int card, bool active) {
  KM2208::TKM2208& component = *FComponents[static_cast<std::size_t>(card)];
  const bool hadBlock = RTD != nullptr;
  component.SetActive(active);
  // The enable and activation requests replace RTD: a driver that went away leaves none.
  if (hadBlock) FRequestFailed = RTD == nullptr;
  FHadBlock = FHadBlock || RTD != nullptr;
  Sample();
}

void TCardPanel::SetAnalogOut(int card, int channel, double volts) {
  FComponents[static_cast<std::size_t>(card)]->GetAnalogOut()->SetOutput(channel, volts);
  FWrittenHere[static_cast<std::size_t>(card)] |= static_cast<std::uint16_t>(1u << channel);
}

void TCardPanel::SetDigitalOut(int card, int channel, bool on) {
  FComponents[static_cast<std::size_t>(card)]->GetDigitalOut()->SetOutput(channel, on);
}

void TCardPanel::ResetCount(int card) { FComponents[static_cast<std::size_t>(card)]->ResetCount(); }

std::string TCardPanel::Refusal(int card) const {
  if (RTD == nullptr || !FLink->Live()) return "";
  return Tool::CardRefusal(card);
}

void TCardPanel::SetRangeCode(int card, int channel, std::uint8_t code) {
  DACRanges[card][channel] = code;
  FOwn.Range[card][channel] = true;
}

void TCardPanel::SetDefaultOutput(int card, std::uint16_t word) {
  DefOutput[card] = word;
  FOwn.Default[card] = true;
}

Platform::TStatus TCardPanel::Save() {
  Platform::TStatus saved = Tool::SaveMerged(FLoaded, FOwn);
  FLastSave = static_cast<bool>(saved);
  FSaveError = saved ? "" : saved.Error().Describe();
  if (saved) {
    // What was saved is what this panel has read from now on.
    FLoaded = Tool::TSettingsValues::Library();
    FOwn = Tool::TOwnChanges();
  }
  FFile = Tool::ReadSettingsFile();
  if (!saved && saved.Error().Kind == Platform::TErrorKind::Refused && !FFile.Error) {
    // Each value that another program saved too is now the file's, here as read: the page shows
    // it, and setting this panel's value again is a change of what it now holds, which a save
    // keeps (else every later save would be refused for it).
    for (int card = 0; card < CardCount; ++card) {
      for (int channel = 0; channel < ChannelCount; ++channel) {
        const std::uint8_t there = FFile.Values.DACRanges[card][channel];
        if (!FOwn.Range[card][channel] || there == FLoaded.DACRanges[card][channel] || there == DACRanges[card][channel])
          continue;
        DACRanges[card][channel] = FLoaded.DACRanges[card][channel] = there;
        FOwn.Range[card][channel] = false;
      }
      const std::uint16_t there = FFile.Values.DefOutput[card];
      if (!FOwn.Default[card] || there == FLoaded.DefOutput[card] || there == DefOutput[card]) continue;
      DefOutput[card] = FLoaded.DefOutput[card] = there;
      FOwn.Default[card] = false;
    }
  }
  return saved;
}

Platform::TResult<std::string> TCardPanel::LampPng(int card) {
  KM2208::TKM2208& component = *FComponents[static_cast<std::size_t>(card)];
  return Tool::EncodePng(Tool::PaintedPicture(component));
}

bool TCardPanel::Sample() {
  const bool linkChanged = FLink->Check();
  if (++FTicks % SettingsLookTicks == 0 && Tool::SettingsFileStamp(FFile.Path) != FFile.Stamp)
    FFile = Tool::ReadSettingsFile();
  const bool runFlag = FLink->Live() && RunFlagNow();
  if (linkChanged) {
    // A new block: the lamps are painted again whatever its RunFlag.
    FRunFlag = runFlag;
    for (const auto& component : FComponents) component->Invalidate();
    ++FLampVersion;
    return true;
  }
  if (runFlag == FRunFlag) return false;
  FRunFlag = runFlag;
  for (const auto& component : FComponents) component->Invalidate();
  ++FLampVersion;
  return true;
}

}  // namespace Tool::Panel
