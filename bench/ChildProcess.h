// ChildProcess.h - the benchmarks' programs under measure.
// A child with its output in a file, stopped at the end, and its CPU time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace Bench {

// Where a child's standard error goes: where the benchmark's goes, or into its output file.
enum class TErrors { Kept, IntoOutput };

// A program as a child in the device directory `directory` (its registry file there, no
// simulated driver), its standard output (and as `errors` says its standard error) into the
// file `outputPath`; stopped by SIGTERM at the end.
class TChild {
public:
  TChild(std::vector<std::string> arguments, const std::string& directory, const std::string& outputPath,
         TErrors errors) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    FPid = fork();
    if (FPid == 0) {
      const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        dup2(out, 1);
        if (errors == TErrors::IntoOutput) dup2(out, 2);
      }
      setenv("DRAVIK_DEVICE_DIR", directory.c_str(), 1);
      setenv("DRAVIK_REGISTRY", (directory + "/registry.reg").c_str(), 1);
      unsetenv("DRAVIK_SIMULATE");
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~TChild() {
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  pid_t Pid() const { return FPid; }

private:
  pid_t FPid = -1;
};

// The CPU time of every thread of `pid` so far, in nanoseconds (the scheduler's own count).
inline double CpuNanoseconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double onCpu = 0;
    if (schedstat >> onCpu) total += onCpu;
  }
  return total;
}

}  // namespace Bench
