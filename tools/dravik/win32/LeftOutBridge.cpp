// LeftOutBridge.cpp - no bridge subcommand: dravik.exe built without libmosquitto and libprotobuf-lite (cmake/windows-deps.sh cross-builds them).
#include "Bridge.h"

namespace Bridge {
void AddBridgeCommand(CLI::App& /*app*/, std::function<int()>& /*run*/) {}
}  // namespace Bridge
