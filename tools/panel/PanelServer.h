// PanelServer.h - the live test panel.
// The embedded page, the JSON API and the pushed updates over HTTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "FleetPanel.h"
#include "RequestGuard.h"
#include "platform/base/Result.h"

namespace Tool::Panel {

struct TServeOptions {
  TListenAddress Listen;                    // checked: loopback, or beyond it with an access token
  // --token; without one (loopback only) a random one is made at start, and Url() carries it.
  std::optional<std::string> AccessToken;
  std::size_t MaxEventClients = 64;         // connected to the event stream at once
  // Events a client may lag behind (1 s) before it is dropped: less than the write timeout, so
  // that a client whose socket is full is dropped for lagging, not only cut off by the timeout.
  std::size_t EventQueueLimit = 20;
  std::chrono::milliseconds EventPeriod{50};  // 20 updates a second
  // Set: the fleet on a broker (FleetPanel.h) instead of this machine's cards; the page is the
  // fleet's, and the events carry what changed since the one before.
  std::optional<TFleetOptions> Fleet;
};

// Checks a token given with --token: 16 to 256 characters of letters, digits and "-._~", so
// that it is a secret worth the name and travels unchanged in an address and a cookie.
Platform::TStatus CheckAccessToken(const std::string& token);

// Listening beyond loopback without an access token is refused.
Platform::TStatus CheckServeOptions(const TServeOptions& options);

// The server: a user-interface thread with the card panel on it (CardPanel.h), an HTTP server
// whose handlers hand their work to that thread, and the event stream fed by its ticks.
class TPanelServer {
public:
  // Binds the address and starts serving; the error names what failed.
  static Platform::TResult<std::unique_ptr<TPanelServer>> Start(const TServeOptions& options);
  ~TPanelServer();  // Stop()
  TPanelServer(const TPanelServer&) = delete;
  TPanelServer& operator=(const TPanelServer&) = delete;

  // The port listened on (the one the system chose for port 0).
  std::uint16_t Port() const;
  // The address to open in a browser, with the access token (?token=...): only who holds it
  // gets in, on loopback too.
  std::string Url() const;
  // Which driver the panel reached (DriverRouteText), or why none; the broker for the fleet.
  std::string DriverRoute() const;
  // Ends the event streams, the server and the user-interface thread, in this order.
  void Stop();

  struct TImpl;

private:
  explicit TPanelServer(std::unique_ptr<TImpl> impl);
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace Tool::Panel
