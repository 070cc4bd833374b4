// Serve.h - `dravik serve`: the panel's server from the command line to its stop.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "MqttClient.h"
#include "Subcommands.h"
#include "platform/base/Result.h"

namespace CLI {
class App;
}  // namespace CLI

namespace Tool::Panel {

struct TServeArguments {
  std::string Listen = "127.0.0.1:8208";
  std::optional<std::string> Token;  // required beyond loopback
  std::string TokenFile;             // the token's file (its first line), when Token is not given
  bool Simulate = false;             // the simulated driver when no daemon serves
  bool Open = false;                 // start the user's browser, on a start page only the user may read
  // --broker: the fleet of edge nodes on an MQTT broker instead of this machine's cards.
  Tool::Bridge::TBrokerOptions Broker;
  std::string Group;                 // empty: every group
  std::string HostId;                // not empty: a primary host
  bool AllowWrites = false;          // the page may send DCMD
};

// The access token: --token, else the first line of --token-file (a file that only its owner
// may read, so that no other user learns it), else DRAVIK_SERVE_TOKEN; none when none is given.
// Neither the file nor the environment shows it to `ps`, as the command line does.
Platform::TResult<std::optional<std::string>> AccessToken(const TServeArguments& arguments);

// Serves until SIGINT, SIGTERM or SIGHUP. Exit code: 0 stopped by a signal, 1 the server could
// not start, 2 bad arguments; each failure is named on standard error.
int Serve(const TServeArguments& arguments);

}  // namespace Tool::Panel
