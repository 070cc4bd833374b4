// EdgeCommands.h - the edge node's metric tables, and what the messages it reads ask of it.
// The messages are an NCMD, a DCMD or a host's STATE, each read and checked before anything acts on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Result.h"

namespace Tool::Bridge {

enum class TKind { Double, Boolean, UInt16, UInt32, Int32, String };

// The Sparkplug data type a kind travels as.
std::uint32_t DataTypeOf(TKind kind);

// What a command may do to a metric.
enum class TWrite { None, AnalogOut, DigitalOut, Active, ResetCounters, Rebirth };

struct TMetricSpec {
  std::string Name;
  std::uint64_t Alias = 0;  // 0: none (Node Control/Rebirth, which a host must reach by name)
  TKind Kind = TKind::Double;
  TWrite Write = TWrite::None;
  int Channel = 0;
  bool AnalogIn = false;  // held back by the deadband
  bool InData = true;     // false: only in the birth (a command's metric)
};

// The node's own metrics (bdSeq aside), in the order of its birth; Properties/NCards at
// NodeNCards.
std::vector<TMetricSpec> NodeMetricSpecs();
inline constexpr std::size_t NodeNCards = 4;
// A card's metrics, in the order of its birth. Aliases are unique within the node: card N's
// count from 1000 × (N + 1), the node's from 1.
std::vector<TMetricSpec> CardMetricSpecs(int card);

// One refusal: its kind (a fixed text, by which repeated refusals are counted rather than
// logged) and its line.
struct TRefusal {
  std::string Kind;
  std::string Text;
};

// A write that a command asks for and that passed every check: the metric (an index into the
// table given) and its value (volts, or 0 and 1 for a Boolean).
struct TCommandWrite {
  std::size_t Metric = 0;
  double Value = 0.0;
};

struct TCommandReading {
  std::vector<TCommandWrite> Writes;
  std::vector<TRefusal> Refusals;
};

// A command payload larger than this is refused unread; ours are a few hundred bytes.
inline constexpr std::size_t CommandPayloadLimit = 64 * 1024;
// Refusals of one command beyond this many are counted in one last line.
inline constexpr std::size_t RefusalsPerCommand = 8;

// Reads an NCMD or DCMD payload against a metric table. `where` names it in the refusals
// ("NCMD on", "DCMD on card0"), before the metric. A metric is found by its name, else by its alias; its value must
// be in the field that its kind takes (Double: double or float; Boolean: boolean), and a
// datatype the metric carries must be that kind and match the field; volts must be finite.
// Without `allowWrites` only Rebirth passes. The writes keep the payload's order.
TCommandReading ReadCommand(std::string_view payload, const std::vector<TMetricSpec>& metrics, std::string_view where,
                            bool allowWrites);

// A host application's STATE: {"online": BOOL, "timestamp": MS, ...}.
struct THostState {
  bool Online = false;
  std::uint64_t Timestamp = 0;
};
Platform::TResult<THostState> ReadHostState(std::string_view payload);

}  // namespace Tool::Bridge
