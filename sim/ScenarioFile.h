// ScenarioFile.h - reading a scenario file's text, one backend per system.
#pragma once

#include <string>

#include "platform/base/Result.h"

namespace Sim {

// Reads the whole of the regular file at `path` into `text`, at most MaxScenarioSize bytes.
// The file is opened without waiting, so that a FIFO, a pipe or a device in its place is
// refused at once. Errors name the file.
Platform::TStatus ReadScenarioText(const std::string& path, std::string& text);

}  // namespace Sim
