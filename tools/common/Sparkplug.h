// Sparkplug.h - the Sparkplug B topic namespace, metric data types and payload helpers.
// Those that the edge node and the host application share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Result.h"
#include "sparkplug_b.pb.h"

namespace Tool::Bridge {

// The topics' first level: the namespace of version 3.0 of the convention.
inline constexpr std::string_view Namespace = "spBv1.0";

// The message types of the namespace: spBv1.0/GROUP/TYPE/NODE[/DEVICE].
enum class TMessageType { NBirth, NDeath, NData, NCmd, DBirth, DDeath, DData, DCmd, State };

const char* MessageTypeName(TMessageType type);
// A device message (DBIRTH, DDEATH, DDATA, DCMD) names a device after the node.
bool IsDeviceMessage(TMessageType type);

struct TTopic {
  TMessageType Type = TMessageType::NData;
  std::string Group;
  std::string Node;
  std::string Device;  // empty for node messages
};

// "spBv1.0/GROUP/TYPE/NODE" or ".../NODE/DEVICE".
std::string TopicText(TMessageType type, const std::string& group, const std::string& node,
                      const std::string& device = "");
// A host application's STATE topic: "spBv1.0/STATE/HOST".
std::string StateTopic(std::string_view hostId);
// Reads a topic of the namespace; names the part that is wrong. STATE topics (a host
// application's, spBv1.0/STATE/HOST) read with only the node set.
Platform::TResult<TTopic> ParseTopic(std::string_view topic);

// A group, node or device identifier as the topics carry it: 1 to 64 printable ASCII
// characters, none of them '/', '+' or '#' (the MQTT topic separators and wildcards).
Platform::TStatus CheckIdentifier(std::string_view what, std::string_view identifier);

// The data types of the schema this bridge sends and reads.
enum TDataType : std::uint32_t {
  Int8 = 1, Int16 = 2, Int32 = 3, Int64 = 4, UInt8 = 5, UInt16 = 6, UInt32 = 7, UInt64 = 8,
  Float = 9, Double = 10, Boolean = 11, String = 12, DateTime = 13, Text = 14, UUID = 15,
};
// "Double", "Boolean", ...; "DataType 42" for a code it does not know.
std::string DataTypeName(std::uint32_t type);

// Text from the broker made fit for one line of a log: control characters become '?', and
// it is cut after `limit` bytes ("...").
std::string Printable(std::string_view text, std::size_t limit = 200);

// Milliseconds since the epoch, UTC, as the payloads' timestamps.
std::uint64_t NowMilliseconds();

// A new metric of `payload` named `name`, of data type `type`, with the payload's timestamp.
sparkplug_b::Payload::Metric* AddMetric(sparkplug_b::Payload& payload, const std::string& name, TDataType type);

// A metric's value as text, read as `dataType` (the birth's: data messages carry none) says:
// a number that reads back as the same value, true/false, a string in JSON's quotes; "null"
// for is_null or no value. `json` makes it a JSON value.
std::string MetricValueText(const sparkplug_b::Payload::Metric& metric, std::uint32_t dataType, bool json);

}  // namespace Tool::Bridge
