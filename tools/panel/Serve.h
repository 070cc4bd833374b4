// Serve.h - `dravik serve`: the panel's server from the command line to its stop.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>

namespace Panel {

struct TServeArguments {
  std::string Listen = "127.0.0.1:8208";
  std::optional<std::string> Token;  // required beyond loopback
  bool Simulate = false;             // the simulated driver when no daemon serves
  bool Open = false;                 // start the user's browser on the address
};

// Serves until SIGINT, SIGTERM or SIGHUP. Exit code: 0 stopped by a signal, 1 the server could
// not start, 2 bad arguments; each failure is named on standard error.
int Serve(const TServeArguments& arguments);

// "serve [--listen HOST:PORT] [--token TOKEN] [--simulate] [--open]"; when chosen it sets `run`.
void AddServeCommand(CLI::App& app, std::function<int()>& run);

}  // namespace Panel
