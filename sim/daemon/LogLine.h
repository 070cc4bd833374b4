// LogLine.h - one line of the daemon's log: the formatted text, a line end, and out at once.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace Sim {

// Writes `format` with `arguments` and a line end to `to`, and flushes it, so that a reader of
// the stream sees each line as soon as it is written.
__attribute__((format(printf, 2, 0))) inline void WriteLogLine(std::FILE* to, const char* format, va_list arguments) {
  std::vfprintf(to, format, arguments);
  std::fputc('\n', to);
  std::fflush(to);
}

}  // namespace Sim
