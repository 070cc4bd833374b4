// PrivateRegistry.cpp - a temporary registry file of its own for every test executable.
// It is given before any test runs.
#include "PrivateRegistry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace Testing {

namespace {

// Built on first use, so it is ready when Registered is initialized during start-up. It stays
// empty on Windows, and Remove does nothing then.
std::string& Directory() {
  static std::string directory;
  return directory;
}

// A null value takes the variable away. On Windows an empty string given to _putenv_s does that.
void SetVariable(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

class TPrivateRegistry : public ::testing::Environment {
public:
  TPrivateRegistry() {
#if !defined(_WIN32)
    const char* temporary = std::getenv("TMPDIR");
    // A relative TMPDIR is passed over for /tmp, so the path still holds if a test changes its
    // working directory. mkdtemp replaces the X's in place, so afterwards `pattern` is the real
    // folder name.
    std::string pattern = std::string(temporary != nullptr && *temporary == '/' ? temporary : "/tmp") +
                          "/dravik-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("cannot make a private registry folder for the tests");
      std::abort();  // running on would reach the user's own registry file
    }
    Directory() = pattern;
    SetVariable("DRAVIK_REGISTRY", (pattern + "/registry.reg").c_str());
#endif
  }
  ~TPrivateRegistry() override { Remove(); }
  void TearDown() override { Remove(); }

private:
  // Runs from TearDown and again from the destructor. The second call finds nothing to remove,
  // which is not an error.
  static void Remove() {
    if (Directory().empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(Directory(), ignored);
  }
};

// Made while the executable starts, before main and before any test.
[[maybe_unused]] ::testing::Environment* const Registered = ::testing::AddGlobalTestEnvironment(new TPrivateRegistry);

}  // namespace

const std::string& PrivateDirectory() { return Directory(); }

TScopedEnvironment::TScopedEnvironment(const char* name, const char* value) : FName(name) {
  // Copied before SetVariable, because changing the environment may invalidate getenv's pointer. A
  // variable that was unset leaves FOld without a value, and the destructor then unsets it again.
  if (const char* old = std::getenv(name); old != nullptr) FOld = old;
  SetVariable(name, value);
}

TScopedEnvironment::~TScopedEnvironment() { SetVariable(FName.c_str(), FOld ? FOld->c_str() : nullptr); }

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file inserts nothing and sets the fail bit of `text`, but not of the result: the
  // caller gets an empty string, not nullopt.
  text << in.rdbuf();
  return text.str();
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The flush brings out write errors that buffering would hide. A file that could not be opened
  // also ends here as false.
  return static_cast<bool>(out.flush());
}

}  // namespace Testing
