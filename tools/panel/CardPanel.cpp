// CardPanel.cpp - the panel's application of the library: four components, the settings, the state as JSON.
#include "CardPanel.h"

#include <algorithm>

#include "BlockAccess.h"
#include "BlockJson.h"
#include "Commands.h"
#include "Dravik.h"
#include "PngFile.h"

namespace Panel {

namespace {

// The cards the page shows a panel for: those the driver says it serves.
int PresentCards(TRTDBlock* block) {
  if (block == nullptr) return 0;
  return std::min<int>(Rtd::NCards(block).Load(), TCardPanel::CardCount);
}

}  // namespace

TCardPanel::TCardPanel() {
  Initialize();
  FHadBlock = RTD != nullptr;
  for (int card = 0; card < CardCount; ++card) {
    auto component = std::make_unique<KM2208::TKM2208>(nullptr);
    component->SelectCard(card);
    FComponents.push_back(std::move(component));
  }
  FRunFlag = RunFlagNow();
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
  const int present = PresentCards(block);
  panel["Present"] = present;
  // What the page shows in place of the card panels, or above them.
  std::string message;
  if (!driverOpen) {
    message = "No driver: could not open DRAVIK.VXD. Start dravikd, or serve with --simulate.";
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
  panel["RunFlag"] = RunFlagNow();
  panel["LampVersion"] = FLampVersion;
  panel["LastSave"] = FLastSave ? nlohmann::ordered_json(*FLastSave) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  for (int card = 0; card < CardCount; ++card) {
    const KM2208::TKM2208& component = *FComponents[static_cast<std::size_t>(card)];
    nlohmann::ordered_json entry;
    entry["Card"] = card;
    entry["Active"] = component.GetActive();
    entry["BasePort"] = component.GetBasePort();
    entry["CountPulses"] = component.GetCountPulses();
    entry["CountTime"] = component.GetCountTime();
    // The inputs are in the status already (ADVoltage, DigInBits: what GetAnalogIn and
    // GetDigitalIn read), and are not sent twice twenty times a second.
    nlohmann::ordered_json analogOut = nlohmann::ordered_json::array(), digitalOut = nlohmann::ordered_json::array(),
                           ranges = nlohmann::ordered_json::array();
    for (int channel = 0; channel < ChannelCount; ++channel) {
      analogOut.push_back(component.GetAnalogOut()->GetOutPut(channel));
      digitalOut.push_back(component.GetDigitalOut()->GetOutPut(channel));
      ranges.push_back(DACRanges[card][channel]);
    }
    entry["AnalogOut"] = std::move(analogOut);
    entry["DigitalOut"] = std::move(digitalOut);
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
}

void TCardPanel::SetDigitalOut(int card, int channel, bool on) {
  FComponents[static_cast<std::size_t>(card)]->GetDigitalOut()->SetOutput(channel, on);
}

void TCardPanel::ResetCount(int card) { FComponents[static_cast<std::size_t>(card)]->ResetCount(); }

void TCardPanel::SetRangeCode(int card, int channel, std::uint8_t code) { DACRanges[card][channel] = code; }

void TCardPanel::SetDefaultOutput(int card, std::uint16_t word) { DefOutput[card] = word; }

bool TCardPanel::Save() {
  FLastSave = DravikSaveRegistry();
  return *FLastSave;
}

Platform::TResult<std::string> TCardPanel::LampPng(int card) {
  KM2208::TKM2208& component = *FComponents[static_cast<std::size_t>(card)];
  return Tool::EncodePng(Tool::PaintedPicture(component));
}

bool TCardPanel::Sample() {
  const bool runFlag = RunFlagNow();
  if (runFlag == FRunFlag) return false;
  FRunFlag = runFlag;
  for (const auto& component : FComponents) component->Invalidate();
  ++FLampVersion;
  return true;
}

}  // namespace Panel
