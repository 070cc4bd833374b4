// BlockJson.cpp - the shared block as JSON, read field by field through the block's accessors.
#include "BlockJson.h"

#include <cstdint>

#include "BlockAccess.h"
#include "Driver.h"

namespace Tool {

nlohmann::ordered_json BlockJson() {
  TRTDBlock* const block = RTD;
  nlohmann::ordered_json json;
  json["hDravikVxd"] = hDravikVxd;
  json["RTD"] = block != nullptr ? nlohmann::ordered_json(reinterpret_cast<std::uintptr_t>(block)) : nullptr;
  json["Driver"] = DriverRouteJson();
  if (block == nullptr) return json;

  json["Header"] = {
      {"Fscan", Rtd::Fscan(block).Load()},         {"Mainsf", Rtd::Mainsf(block).Load()},
      {"State", Rtd::State(block).Load()},         {"RunFlag", Rtd::RunFlag(block).Load()},
      {"CallBack", Rtd::CallBack(block).Load()},   {"Signature", Rtd::Signature(block).Load()},
      {"NCards", Rtd::NCards(block).Load()},
  };
  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  for (int card = 0; card < Rtd::CardCount; ++card) {
    nlohmann::ordered_json adCounts = nlohmann::ordered_json::array(), adVolts = nlohmann::ordered_json::array();
    nlohmann::ordered_json daCounts = nlohmann::ordered_json::array(), daRanges = nlohmann::ordered_json::array();
    nlohmann::ordered_json daVolts = nlohmann::ordered_json::array();
    for (int channel = 0; channel < Rtd::ChannelCount; ++channel) {
      adCounts.push_back(Rtd::ADCounts(block, card, channel).Load());
      adVolts.push_back(ADVoltage(card, channel));
      daCounts.push_back(Rtd::DACounts(block, card, channel).Load());
      daRanges.push_back(DACRanges[card][channel]);
      daVolts.push_back(DAVoltage(card, channel));
    }
    cards.push_back({
        {"Port", Rtd::Port(block, card).Load()},
        {"ScanCount", Rtd::ScanCount(block, card).Load()},
        {"PulseCount", Rtd::PulseCount(block, card).Load()},
        {"ADCounts", adCounts},
        {"ADVoltage", adVolts},
        {"DigInBits", Rtd::DigInBits(block, card).Load()},
        {"DACounts", daCounts},
        {"DACRanges", daRanges},
        {"DAVoltage", daVolts},
        {"DigOutBits", Rtd::DigOutBits(block, card).Load()},
        {"ActivateFlag", Rtd::ActivateFlag(block, card).Load()},
    });
  }
  json["Cards"] = cards;
  return json;
}

}  // namespace Tool
