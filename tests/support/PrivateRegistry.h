// PrivateRegistry.h - the private registry folder of a test executable.
// And helpers for files and environment.
#pragma once

#include <optional>
#include <string>

// Every test executable is linked with PrivateRegistry.cpp (see km_add_test). Before any test
// runs it makes a temporary folder of its own and points DRAVIK_REGISTRY at "registry.reg" in
// it, whatever the environment said, so that no test reads or writes the user's settings and
// executables running in parallel never share a file. The folder is removed at the end.
namespace Testing {

// The executable's private folder; empty on Windows, where the registry is the system's.
const std::string& PrivateDirectory();

// While it lives, the variable has another value (or none, for null); the old one comes back.
class TScopedEnvironment {
public:
  TScopedEnvironment(const char* name, const char* value);
  ~TScopedEnvironment();
  TScopedEnvironment(const TScopedEnvironment&) = delete;
  TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;

private:
  std::string FName;
  std::optional<std::string> FOld;
};

// A file's whole content, or nothing when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);
// Writes a file's whole content; false on failure.
bool WriteWholeFile(const std::string& path, const std::string& text);

}  // namespace Testing
