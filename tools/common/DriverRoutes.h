// DriverRoutes.h - what Driver.cpp shares with the system's half of the tool's load.
// That half is DriverRoute*.cpp.
#pragma once

#include <ctime>
#include <string>

namespace Tool {

// What --simulate and --scenario asked for.
struct TGlobalOptions {
  bool Simulate = false;
  std::string Scenario;
};

TGlobalOptions& GlobalOptions();

// The system's words for --simulate and the environment in --help, and how the load's
// environment is set (DRAVIK_SIMULATE, DRAVIK_SCENARIO) once the command line is read.
extern const char* const SimulateOptionHelp;
extern const char* const EnvironmentHelp;
void SetLoadEnvironment(const char* name, const std::string& value);

// The local time of `time` (localtime_r, localtime_s).
void LocalTime(std::time_t time, std::tm& local);

}  // namespace Tool
