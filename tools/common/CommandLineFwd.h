// CommandLineFwd.h - the command-line library's classes by name.
// For headers that only pass them on.
#pragma once

// The headers that declare a command's setup take these by reference or give one back; only the
// files that build commands include the library itself, whose header is slow to compile.
namespace CLI {
class App;
class Error;
class Validator;
}  // namespace CLI
