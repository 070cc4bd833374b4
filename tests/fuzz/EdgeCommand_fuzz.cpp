// EdgeCommand_fuzz.cpp - what the edge node reads from the broker.
// An NCMD or DCMD payload against the node's and a card's metric tables, a host's STATE, and the topic they
// came on.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "EdgeCommands.h"
#include "Sparkplug.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<Tool::Bridge::TMetricSpec> node = Tool::Bridge::NodeMetricSpecs();
  static const std::vector<Tool::Bridge::TMetricSpec> card = Tool::Bridge::CardMetricSpecs(2);
  if (size == 0) return 0;
  // The first byte chooses what the rest is: a command to the node or to a card (writes on or
  // off), a STATE, or a topic.
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
    case 1: {
      const Tool::Bridge::TCommandReading reading = Tool::Bridge::ReadCommand(rest, data[0] % 5 == 0 ? node : card,
                                                                  "DCMD on card2", (data[0] & 0x80) != 0);
      const std::vector<Tool::Bridge::TMetricSpec>& table = data[0] % 5 == 0 ? node : card;
      for (const Tool::Bridge::TCommandWrite& write : reading.Writes) {
        // Every write names a metric of the table that may be written, with a finite value.
        if (write.Metric >= table.size() || table[write.Metric].Write == Tool::Bridge::TWrite::None ||
            !std::isfinite(write.Value))
          __builtin_trap();
      }
      if (reading.Refusals.size() > Tool::Bridge::RefusalsPerCommand + 1) __builtin_trap();
      break;
    }
    case 2: (void)Tool::Bridge::ReadCommand(rest, node, "NCMD on", true); break;
    case 3: (void)Tool::Bridge::ReadHostState(rest); break;
    default: (void)Tool::Bridge::ParseTopic(rest); break;
  }
  return 0;
}
