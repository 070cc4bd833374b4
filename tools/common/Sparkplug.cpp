// Sparkplug.cpp - topics, identifiers, data type names and metric values as text.
#include "Sparkplug.h"

#include <charconv>
#include <cmath>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

namespace Tool::Bridge {

using Platform::TError;
using Platform::TErrorKind;

namespace {

// Turns Sparkplug topics, data types and metric values into text and reads topics back. The table
// of message types serves both directions: MessageTypeName finds a name by type, ParseTopic a type
// by name. ParseTopic splits a topic into levels, settles the type, checks that the number of
// levels fits it and then passes the identifiers through CheckIdentifier. A topic quoted in an
// error goes through Printable first. The functions share no changing state.
struct TTypeName {
  TMessageType Type;
  const char* Name;
};
constexpr TTypeName TypeNames[] = {
    {TMessageType::NBirth, "NBIRTH"}, {TMessageType::NDeath, "NDEATH"}, {TMessageType::NData, "NDATA"},
    {TMessageType::NCmd, "NCMD"},     {TMessageType::DBirth, "DBIRTH"}, {TMessageType::DDeath, "DDEATH"},
    {TMessageType::DData, "DDATA"},   {TMessageType::DCmd, "DCMD"},     {TMessageType::State, "STATE"},
};

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part, so
// the result is never empty. The parts are views into the text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Without a precision, std::to_chars writes the fewest digits that read back as the same double,
// and 32 characters hold the longest of them. It writes no terminator, hence the end pointer.
std::string Shortest(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

}  // namespace

const char* MessageTypeName(TMessageType type) {
  for (const TTypeName& entry : TypeNames)
    if (entry.Type == type) return entry.Name;
  return "?";
}

bool IsDeviceMessage(TMessageType type) {
  return type == TMessageType::DBirth || type == TMessageType::DDeath || type == TMessageType::DData ||
         type == TMessageType::DCmd;
}

std::string TopicText(TMessageType type, const std::string& group, const std::string& node,
                      const std::string& device) {
  std::string topic = std::string(Namespace) + "/" + group + "/" + MessageTypeName(type) + "/" + node;
  if (!device.empty()) topic += "/" + device;
  return topic;
}

std::string StateTopic(std::string_view hostId) { return std::string(Namespace) + "/STATE/" + std::string(hostId); }

Platform::TResult<TTopic> ParseTopic(std::string_view topic) {
  const std::vector<std::string_view> parts = Split(topic, '/');
  if (parts.empty() || parts[0] != Namespace)
    return TError(TErrorKind::Format, "topic \"" + Printable(topic) + "\" is not in the " + std::string(Namespace) +
                                          " namespace");
  TTopic parsed;
  // STATE stands where other topics have the group, so this form is settled before the level count
  // and the type are checked.
  if (parts.size() == 3 && parts[1] == "STATE") {
    parsed.Type = TMessageType::State;
    parsed.Node = std::string(parts[2]);
    return parsed;
  }
  if (parts.size() < 4 || parts.size() > 5)
    return TError(TErrorKind::Format, "topic \"" + Printable(topic) + "\" has " + std::to_string(parts.size()) +
                                          " levels, not spBv1.0/GROUP/TYPE/NODE[/DEVICE]");
  bool known = false;
  // STATE is left out here: in the third level, as in "spBv1.0/G/STATE/N", it is an unknown type.
  for (const TTypeName& entry : TypeNames)
    if (entry.Type != TMessageType::State && parts[2] == entry.Name) {
      parsed.Type = entry.Type;
      known = true;
    }
  if (!known)
    return TError(TErrorKind::Format,
                  "topic \"" + Printable(topic) + "\": unknown message type \"" + Printable(parts[2], 40) + "\"");
  // Both mismatches end here: "spBv1.0/G/NDATA/N/D" has a device too many, "spBv1.0/G/DDATA/N"
  // lacks one.
  if (IsDeviceMessage(parsed.Type) != (parts.size() == 5))
    return TError(TErrorKind::Format, "topic \"" + Printable(topic) + "\": " + std::string(parts[2]) +
                                          (parts.size() == 5 ? " names no device" : " needs a device"));
  parsed.Group = std::string(parts[1]);
  parsed.Node = std::string(parts[3]);
  if (parts.size() == 5) parsed.Device = std::string(parts[4]);
  const std::pair<const char*, const std::string*> identifiers[] = {
      {"group", &parsed.Group}, {"node", &parsed.Node}, {"device", &parsed.Device}};
  for (const auto& [what, identifier] : identifiers) {
    // Only a topic of four levels skips the device; "spBv1.0/G/DDATA/N/" has an empty fifth level
    // and fails with "device is empty".
    if (identifier == &parsed.Device && parts.size() == 4) continue;
    if (Platform::TStatus status = CheckIdentifier(what, *identifier); !status)
      return TError(TErrorKind::Format, "topic \"" + Printable(topic) + "\": " + status.Error().Message);
  }
  return parsed;
}

Platform::TStatus CheckIdentifier(std::string_view what, std::string_view identifier) {
  if (identifier.empty()) return TError(TErrorKind::Invalid, std::string(what) + " is empty");
  if (identifier.size() > 64)
    return TError(TErrorKind::Invalid, std::string(what) + " \"" + Printable(identifier, 64) +
                                           "...\" is longer than 64 characters");
  for (const char character : identifier) {
    const auto code = static_cast<unsigned char>(character);
    if (code <= 0x20 || code >= 0x7F || character == '/' || character == '+' || character == '#')
      return TError(TErrorKind::Invalid, std::string(what) + " \"" + Printable(identifier, 64) +
                                             "\" may hold only printable ASCII characters other than space, '/', '+' and '#'");
  }
  return {};
}

std::string DataTypeName(std::uint32_t type) {
  // The position is the type's code, so the order must stay: 9 is "Float", and 20, one past the
  // last name, gives "DataType 20".
  static const char* const names[] = {"Unknown", "Int8",   "Int16",   "Int32",   "Int64",  "UInt8",
                                      "UInt16",  "UInt32", "UInt64",  "Float",   "Double", "Boolean",
                                      "String",  "DateTime", "Text",  "UUID",    "DataSet", "Bytes",
                                      "File",    "Template"};
  if (type < std::size(names)) return names[type];
  return "DataType " + std::to_string(type);
}

std::string Printable(std::string_view text, std::size_t limit) {
  std::string printable;
  for (const char character : text.substr(0, limit)) {
    // As unsigned, bytes from 0x80 up stay as they are, so UTF-8 text survives; a signed char
    // would be negative there and turn into '?'.
    const auto code = static_cast<unsigned char>(character);
    printable += code < 0x20 || code == 0x7F ? '?' : character;
  }
  if (text.size() > limit) printable += "...";
  return printable;
}

std::uint64_t NowMilliseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 counts below zero, and a plain cast would make that a huge timestamp.
  return count > 0 ? static_cast<std::uint64_t>(count) : 0u;
}

// The payload owns the metric, and the caller sets its value through the pointer. The payload's
// own timestamp must be set first, since it is copied here.
sparkplug_b::Payload::Metric* AddMetric(sparkplug_b::Payload& payload, const std::string& name, TDataType type) {
  sparkplug_b::Payload::Metric* metric = payload.add_metrics();
  metric->set_name(name);
  metric->set_timestamp(payload.timestamp());
  metric->set_datatype(type);
  return metric;
}

std::string MetricValueText(const sparkplug_b::Payload::Metric& metric, std::uint32_t type, bool json) {
  using TMetric = sparkplug_b::Payload::Metric;
  if (metric.is_null()) return "null";
  switch (metric.value_case()) {
    case TMetric::kIntValue: {
      // An Int8 of 0xFF is cut to 8 bits and read as -1; std::to_string then takes it as an int,
      // so it prints as a number and not as a character.
      const std::uint32_t value = metric.int_value();
      // The signed types travel as two's complement in the unsigned field.
      if (type == Int8) return std::to_string(static_cast<std::int8_t>(value & 0xFFu));
      if (type == Int16) return std::to_string(static_cast<std::int16_t>(value & 0xFFFFu));
      if (type == Int32) return std::to_string(static_cast<std::int32_t>(value));
      if (type == Boolean) return value != 0 ? "true" : "false";
      return std::to_string(value);
    }
    case TMetric::kLongValue: {
      const std::uint64_t value = metric.long_value();
      // The same narrowing from the 64-bit field: an Int32 of 0xFFFFFFFE gives -2, where the
      // unsigned reading would give 4294967294.
      if (type == Int8) return std::to_string(static_cast<std::int8_t>(value & 0xFFu));
      if (type == Int16) return std::to_string(static_cast<std::int16_t>(value & 0xFFFFu));
      if (type == Int32) return std::to_string(static_cast<std::int32_t>(value & 0xFFFFFFFFu));
      if (type == Int64) return std::to_string(static_cast<std::int64_t>(value));
      return std::to_string(value);
    }
    case TMetric::kFloatValue: {
      // Widened first, so the digits are those of the double: a float of 0.1 gives
      // 0.10000000149011612.
      const double value = metric.float_value();
      if (json && !std::isfinite(value)) return "null";
      return Shortest(value);
    }
    case TMetric::kDoubleValue: {
      const double value = metric.double_value();
      if (json && !std::isfinite(value)) return "null";
      return Shortest(value);
    }
    case TMetric::kBooleanValue: return metric.boolean_value() ? "true" : "false";
    case TMetric::kStringValue:
      // The JSON dump adds the quotes and escapes for both kinds of output; with the replace
      // handler, invalid UTF-8 becomes a replacement character where the default would throw.
      return nlohmann::json(metric.string_value()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case TMetric::kBytesValue: return json ? "null" : "<" + std::to_string(metric.bytes_value().size()) + " bytes>";
    case TMetric::VALUE_NOT_SET: return "null";
    default: return json ? "null" : "<not shown>";
  }
}

}  // namespace Tool::Bridge
