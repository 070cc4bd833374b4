// BlockJson.cpp - the shared block as JSON, read field by field through the block's accessors.
#include "BlockJson.h"

#include <algorithm>
#include <cstdint>

#include "BlockAccess.h"
#include "Driver.h"

namespace Tool {

// Gathers the library's handle, the block's fields and the voltages into one JSON value, and
// prints such a value in a compact, indented form. BlockJson reads RTD once and, when it is null,
// returns before any block accessor is called. The cards run to Rtd::CardCount whatever NCards
// holds, and DACRanges comes from the library's own array, not through the block. Keys keep the
// order in which they are added here, since the type is ordered_json. ReadableJson hands any JSON
// value to AppendReadable, which calls itself for nested ones.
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

namespace {

// `depth` is the level of the line on which the value begins. The caller has already written that
// line's indent, so only inner lines and the closing bracket are indented here: {"a": [1, 2]} at
// depth 0 gives "{", then two spaces and "a": [1, 2], then "}" at the margin.
void AppendReadable(std::string& out, const nlohmann::ordered_json& value, int depth) {
  const auto indent = [&](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
  if (value.is_object() && !value.empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      out += nlohmann::ordered_json(key).dump();
      out += ": ";
      AppendReadable(out, item, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += '}';
    return;
  }
  if (value.is_array() && !value.empty()) {
    // One nested array or object among the items is enough to put each item on its own line; [[0,
    // 0], [1]] takes four lines, with the inner arrays whole.
    const bool plain = std::all_of(value.begin(), value.end(), [](const nlohmann::ordered_json& item) {
      return item.is_primitive();
    });
    if (plain) {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ", ";
        // The replace handler puts U+FFFD for bytes that are not valid UTF-8, where the default
        // one would throw.
        out += value[i].dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      }
      out += ']';
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ",\n";
      indent(depth + 1);
      AppendReadable(out, value[i], depth + 1);
    }
    out += '\n';
    indent(depth);
    out += ']';
    return;
  }
  // Single values end here, and so do empty objects and arrays, which print as "{}" and "[]".
  out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string ReadableJson(const nlohmann::ordered_json& value) {
  std::string out;
  AppendReadable(out, value, 0);
  return out;
}

}  // namespace Tool
