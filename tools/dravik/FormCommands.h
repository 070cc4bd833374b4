// FormCommands.h - the dravik tool's form, palette and resources subcommands.
// The component's persistence, registration and resources.
#pragma once

#include "CommandLineFwd.h"

#include <functional>
#include <string>
#include <vector>

namespace Tool {

// Adds "form store", "form load", "form convert", "palette" and "resources" to the command line; the one that
// is chosen sets `run`.
void AddFormCommands(CLI::App& app, std::function<int()>& run);

// A new TKM2208 (KM22081) on a new form (Form1, a TForm), stored to `path` at once.
int FormStore(const std::string& path);
// Loads the stored form, which acts on the cards as the component's writers do; says what it
// loaded, and stores it again to `storePath` when one is given. A bad form changes nothing and
// gives exit 1 with its file:line:column message. `handlers` are the published handlers of the
// form's class, when the form names one of its own.
int FormLoad(const std::string& path, const std::string& storePath, const std::vector<std::string>& handlers);
// Converts the stored form `in` (either format) to `to` ("text", "binary", or "" for the other
// one) in `out`: any form whose syntax reads, whatever classes and handlers it names (a change
// of format needs none of them); `out` is replaced at once. A form that does not read leaves
// `out` as it was and gives exit 1 with its place.
int FormConvert(const std::string& in, const std::string& out, const std::string& to);
// Register, then the palette's pages and classes.
int Palette();
// Every resource of the package module at `path`, then "DESCRIPTION", "PACKAGEINFO" field by
// field and "PACKAGEOPTIONS". Exit 1 when the module does not load or holds no PACKAGEINFO.
int Resources(const std::string& path);

}  // namespace Tool
