// Subcommands.h - the dravik tool's subcommands that other tool folders add.
// They are serve (panel/) and bridge (bridge/).
#pragma once

#include <functional>

#include "CommandLineFwd.h"

// Each sets `run` when its subcommand is chosen. Where a system's tool has no such command,
// the tool defines the function to add nothing (LeftOutCommandsWin32.cpp).
namespace Tool::Panel {
// "serve [--listen HOST:PORT] [--token TOKEN] [--simulate] [--open]" and "serve --broker URL
// [--group G] [--host-id ID] [--allow-writes] [login and TLS options]" (Serve.h).
void AddServeCommand(CLI::App& app, std::function<int()>& run);
}  // namespace Tool::Panel

namespace Tool::Bridge {
// "bridge [options]" and "bridge listen [options]" (Bridge.h).
void AddBridgeCommand(CLI::App& app, std::function<int()>& run);
}  // namespace Tool::Bridge
