// Demo.h - dravik demo.
// A stored form starts acquisition on the in-process simulated driver, and card 2 is shown live.
#pragma once

#include "CommandLineFwd.h"

#include <functional>
#include <string>

namespace Tool {

struct TDemoOptions {
  std::string Form;      // the stored form; the example form when empty
  std::string Png;       // where the lamp's picture goes; a new temporary file when empty
  double Seconds = 3.0;  // how long the live readings last
};

// The road a new user takes first, without hardware and without touching anything of theirs:
// in a private temporary device directory (so that no daemon answers) and with a registry file
// of its own, the library loads the in-process simulated driver with the demo's scenario
// (DRAVIK_SCENARIO, or --scenario, when set). Register offers TKM2208; the example form is
// loaded through the class library's streaming, which calls the component's writers in the
// stored order: Active true enables and activates acquisition (State, RunFlag), SelectedCard 2,
// the outputs land on card 2, OnActivate is bound last and so not called. Card 2 is then read
// through the form's component once a second (lamp, pulses, counting time, digital inputs,
// the sixteen inputs in volts), Active is switched off and on so that the handler runs, the
// lamp is painted into a PNG (--png, else a new file of the temporary folder, named on screen:
// nothing is written where the demo runs), and the last lines say what was seen (what of the
// card's readings moved and what stood still) and what to try next.
// Exit 1 when the form or the picture fails, or the simulated driver does not start.
int Demo(const TDemoOptions& options);

// "demo [--form FILE] [--png FILE] [--seconds S]"; sets `run` when chosen.
void AddDemoCommand(CLI::App& app, std::function<int()>& run);

// The end of the tool's help: what a new user runs first ("First steps: dravik demo."), where
// the system's tool has no demo, what it has instead.
extern const char* const FirstStepsHelp;

}  // namespace Tool
