// EdgeCommands.cpp - the metric tables of the node and its cards, commands read against them.
// And a host's STATE read.
#include "EdgeCommands.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "Sparkplug.h"

namespace Tool::Bridge {

using Platform::TError;
using Platform::TErrorKind;
using TPayload = sparkplug_b::Payload;

// The unqualified names returned are Sparkplug's type numbers, not members of the scoped TKind.
// There is no default case, so a compiler can warn when TKind grows; the 0 after the switch is
// Sparkplug's Unknown.
std::uint32_t DataTypeOf(TKind kind) {
  switch (kind) {
    case TKind::Double: return Double;
    case TKind::Boolean: return Boolean;
    case TKind::UInt16: return UInt16;
    case TKind::UInt32: return UInt32;
    case TKind::Int32: return Int32;
    case TKind::String: return String;
  }
  return 0;
}

namespace {

// Pads so that channel names sort in channel order: 3 gives "03", 12 gives "12". Meant for 0 to
// 99.
std::string TwoDigits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// AnalogIn and InData keep their defaults here; the table builders change them on the stored
// entry.
TMetricSpec Spec(std::string name, std::uint64_t alias, TKind kind, TWrite write = TWrite::None, int channel = 0) {
  TMetricSpec spec;
  spec.Name = std::move(name);
  spec.Alias = alias;
  spec.Kind = kind;
  spec.Write = write;
  spec.Channel = channel;
  return spec;
}

// A name decides alone: if it is unknown, the alias beside it is not tried. Alias 0 matches
// nothing, so it cannot reach Rebirth. On success index is the entry's position, else
// metrics.size(); the pointer holds only while the table is unchanged.
const TMetricSpec* Find(const std::vector<TMetricSpec>& metrics, const TPayload::Metric& wanted, std::size_t& index) {
  for (index = 0; index < metrics.size(); ++index) {
    const TMetricSpec& metric = metrics[index];
    if (wanted.has_name() ? metric.Name == wanted.name()
                          : (wanted.has_alias() && metric.Alias != 0 && metric.Alias == wanted.alias()))
      return &metric;
  }
  return nullptr;
}

// Prefers the name, as Find does, so a refusal shows the key that was looked up.
std::string Label(const TPayload::Metric& metric) {
  if (metric.has_name()) return "\"" + Printable(metric.name(), 80) + "\"";
  if (metric.has_alias()) return "alias " + std::to_string(metric.alias());
  return "a metric with neither name nor alias";
}

// The value field that a data type travels in, for the types a command may carry here.
TPayload::Metric::ValueCase FieldOf(std::uint32_t type) {
  // ReadCommand asks only after the type has passed as Double, Float or Boolean, so the other
  // cases do not decide anything there.
  switch (type) {
    case Float: return TPayload::Metric::kFloatValue;
    case Double: return TPayload::Metric::kDoubleValue;
    case Boolean: return TPayload::Metric::kBooleanValue;
    case String:
    case Text:
    case UUID: return TPayload::Metric::kStringValue;
    case Int64:
    case UInt64:
    case DateTime: return TPayload::Metric::kLongValue;
    default: return TPayload::Metric::kIntValue;  // the integers of 32 bits and less
  }
}

}  // namespace

// The order is a contract: ReadNode fills the values by fixed index, 0 for Rebirth to 6 for
// Version, and NodeNCards must stay the index of Properties/NCards. An entry put in the middle
// shifts them all.
std::vector<TMetricSpec> NodeMetricSpecs() {
  std::vector<TMetricSpec> metrics;
  // A host must be able to ask any node for its births without knowing its aliases: the
  // rebirth metric has none.
  metrics.push_back(Spec("Node Control/Rebirth", 0, TKind::Boolean, TWrite::Rebirth));
  // Data messages identify a metric by alias alone, and this one has none.
  metrics.back().InData = false;
  std::uint64_t alias = 1;
  metrics.push_back(Spec("Properties/Fscan", alias++, TKind::UInt16));
  metrics.push_back(Spec("Properties/State", alias++, TKind::Int32));
  metrics.push_back(Spec("Properties/RunFlag", alias++, TKind::UInt16));
  metrics.push_back(Spec("Properties/NCards", alias++, TKind::UInt16));
  metrics.push_back(Spec("Properties/Route", alias++, TKind::String));
  metrics.push_back(Spec("Properties/Version", alias++, TKind::String));
  return metrics;
}

// ReadCard walks this table with a running index, so both must change together. The 63 metrics of
// card 0 take aliases 1000 to 1062; on card 1, AO/00 follows 27 inputs and counters and gets 2027.
// More than 1000 entries would run into the next card's aliases.
std::vector<TMetricSpec> CardMetricSpecs(int card) {
  std::vector<TMetricSpec> metrics;
  std::uint64_t alias = 1000u * static_cast<std::uint64_t>(card + 1);
  // The reference returned is good only until the next add, which may move the vector's storage;
  // flags are therefore set in the same statement.
  auto add = [&](std::string name, TKind kind, TWrite write = TWrite::None, int channel = 0) -> TMetricSpec& {
    metrics.push_back(Spec(std::move(name), alias++, kind, write, channel));
    return metrics.back();
  };
  for (int channel = 0; channel < 16; ++channel) add("AI/" + TwoDigits(channel), TKind::Double).AnalogIn = true;
  for (int input = 0; input < 8; ++input) add("DI/" + std::to_string(input), TKind::Boolean);
  add("Counters/Pulses", TKind::UInt32);
  add("Counters/Scans", TKind::UInt32);
  add("Counters/Time", TKind::Double);
  for (int channel = 0; channel < 16; ++channel)
    add("AO/" + TwoDigits(channel), TKind::Double, TWrite::AnalogOut, channel);
  for (int channel = 0; channel < 16; ++channel)
    add("DO/" + TwoDigits(channel), TKind::Boolean, TWrite::DigitalOut, channel);
  add("Active", TKind::Boolean, TWrite::Active);
  add("Properties/Port", TKind::UInt16);
  add("Properties/Ranges", TKind::String);
  // ReadCard supplies false for it in each scan, so it would have no change to report; the birth
  // still tells hosts its name and alias.
  add("Counters/Reset", TKind::Boolean, TWrite::ResetCounters).InData = false;
  return metrics;
}

// Applies nothing itself. Each metric ends as one write or one refusal, and a bad one does not
// stop those after it. The indexes in Writes are valid only for the table passed in.
TCommandReading ReadCommand(std::string_view bytes, const std::vector<TMetricSpec>& metrics, std::string_view where,
                            bool allowWrites) {
  TCommandReading reading;
  const std::string place(where);
  // The command as a whole: "NCMD", "DCMD on card0".
  const std::string command = place.size() > 3 && place.ends_with(" on") ? place.substr(0, place.size() - 3) : place;
  // Comes before the parse, which also keeps the cast of the size to int below lossless. Exactly
  // 65536 bytes still pass.
  if (bytes.size() > CommandPayloadLimit) {
    reading.Refusals.push_back({"too large", "refused " + command + ": " + std::to_string(bytes.size()) +
                                                 " bytes, more than a command may have (64 KiB)"});
    return reading;
  }
  TPayload payload;
  if (!payload.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    reading.Refusals.push_back({"not a payload", "refused " + command + ": the payload (" + std::to_string(bytes.size()) +
                                                     " bytes) is not a Sparkplug B payload"});
    return reading;
  }
  std::size_t refused = 0;
  // Counts past the limit without storing, for the closing line: 12 refused metrics give 8 lines
  // and one saying 4 more.
  auto refuse = [&](const char* kind, const std::string& text) {
    if (++refused <= RefusalsPerCommand) reading.Refusals.push_back({kind, "refused " + place + " " + text});
  };
  for (const TPayload::Metric& wanted : payload.metrics()) {
    std::size_t index = 0;
    const TMetricSpec* metric = Find(metrics, wanted, index);
    if (metric == nullptr) {
      refuse("no such metric", Label(wanted) + ": no such metric");
      continue;
    }
    const std::string name = "\"" + metric->Name + "\": ";
    // Tested before allowWrites, so a read-only metric is reported as such and not as something
    // --allow-writes would open.
    if (metric->Write == TWrite::None) {
      refuse("read-only", name + "it cannot be written");
      continue;
    }
    if (!allowWrites && metric->Write != TWrite::Rebirth) {
      refuse("writes off", name + "writes are off (start the bridge with --allow-writes)");
      continue;
    }
    // The writable metrics in both tables are Double or Boolean, so this one flag picks the rule.
    // A writable metric of another kind would be treated as a Boolean.
    const bool analog = metric->Kind == TKind::Double;
    const char* takes = analog ? "it takes a Double value" : "it takes a Boolean value";
    if (wanted.is_null() || wanted.value_case() == TPayload::Metric::VALUE_NOT_SET) {
      refuse("no value", name + takes + ", and the command carries none");
      continue;
    }
    const auto field = wanted.value_case();
    const bool fieldFits = analog ? (field == TPayload::Metric::kDoubleValue || field == TPayload::Metric::kFloatValue)
                                  : field == TPayload::Metric::kBooleanValue;
    // A stated datatype is held to both tests: Float with the number in the double field is
    // refused as a mismatch. Without a datatype, either floating field will do for a Double
    // metric.
    if (wanted.has_datatype()) {
      const std::uint32_t type = wanted.datatype();
      const bool typeFits = analog ? (type == Double || type == Float) : type == Boolean;
      if (!typeFits) {
        refuse("wrong type", name + takes + ", not " + DataTypeName(type));
        continue;
      }
      if (field != FieldOf(type)) {
        refuse("field mismatch", name + "its datatype is " + DataTypeName(type) + " but its value is not in the " +
                                     DataTypeName(type) + " field");
        continue;
      }
    } else if (!fieldFits) {
      refuse("wrong type", name + takes);
      continue;
    }
    double value = 0.0;
    if (field == TPayload::Metric::kDoubleValue) value = wanted.double_value();
    else if (field == TPayload::Metric::kFloatValue) value = wanted.float_value();
    else value = wanted.boolean_value() ? 1.0 : 0.0;
    // Stops NaN and infinity only. Volts are not limited here: 50.0 passes into Writes.
    if (!std::isfinite(value)) {
      refuse("not finite", name + "the value is not a finite number");
      continue;
    }
    // A metric named twice gives two writes in payload order, so for an output the later value
    // stands.
    reading.Writes.push_back({index, value});
  }
  if (refused > RefusalsPerCommand)
    reading.Refusals.push_back({"more refusals", "refused " + command + ": " + std::to_string(refused - RefusalsPerCommand) +
                                                     " more metrics of one command"});
  return reading;
}

Platform::TResult<THostState> ReadHostState(std::string_view payload) {
  // The last argument turns exceptions off: malformed text gives a discarded value, tested next,
  // instead of a throw.
  const nlohmann::json state = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (state.is_discarded() || !state.is_object())
    return TError(TErrorKind::Format, "the payload (" + std::to_string(payload.size()) + " bytes) is not a JSON object");
  const auto online = state.find("online");
  if (online == state.end() || !online->is_boolean())
    return TError(TErrorKind::Format, "it has no \"online\" that is true or false");
  const auto timestamp = state.find("timestamp");
  // The JSON library marks only non-negative integers that fit 64 bits as unsigned, so -5, 1.5 and
  // "1000" in quotes are refused and the conversion below loses nothing.
  if (timestamp == state.end() || !timestamp->is_number_unsigned())
    return TError(TErrorKind::Format, "it has no \"timestamp\" that is a whole number of milliseconds");
  return THostState{online->get<bool>(), timestamp->get<std::uint64_t>()};
}

}  // namespace Tool::Bridge
