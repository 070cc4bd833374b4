// Watch.h - dravik watch.
// The cards live in the terminal, with keys to choose a card, switch Active and set outputs.
#pragma once

#include "CommandLineFwd.h"

#include <cstdint>
#include <functional>

namespace Tool {

struct TWatchOptions {
  std::int32_t Card = 0;   // the card shown in full at first
  double Interval = 0.0;   // seconds between two refreshes; 0: 0.2 on the screen, 1 in plain print
  long Count = 0;          // refreshes before it ends by itself; 0: until q, Ctrl-C or a signal
  bool Plain = false;      // plain print even on a terminal
};

// One TKM2208 per card, each selecting its card, read several times a second. On a terminal of
// at least 80 x 23 (input and output both terminals) the view is drawn on the alternate screen:
// the driver's header, a line for each card (lamp, Active, digital inputs and outputs as bits,
// pulses, counting time, port), the chosen card's sixteen inputs in volts with bars and its
// outputs in volts. Keys: 0 to 3 or Tab choose the card, a switches its component's Active,
// o sets an analog output and d switches a digital output (through the component's channel
// sets), r resets its counters, q or Ctrl-C leaves. Leaving, and SIGTERM, SIGHUP or SIGQUIT,
// give the terminal back as it was (the signal then ends the tool as it would have); Ctrl-Z
// gives it back until the tool is continued. On Windows the view is the same, drawn in the
// console's virtual-terminal mode, and Ctrl+C, Ctrl+Break or the console's close leave it
// (ViewConsole.h). Elsewhere (output to a file or pipe, a small terminal or console, a console
// without that mode, --plain) every refresh prints one plain line per card. Exit 1 without a
// block.
int Watch(const TWatchOptions& options);

// "watch [--card N] [--interval S] [--count N] [--plain]"; sets `run` when chosen.
void AddWatchCommand(CLI::App& app, std::function<int()>& run);

}  // namespace Tool
