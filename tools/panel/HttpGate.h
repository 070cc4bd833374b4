// HttpGate.h - an HTTP server (cpp-httplib) under limits.
// Its connections wait for their request head without a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

namespace Tool::Panel {

// What one peer, and all of them together, may hold of the server.
struct THttpLimits {
  // The whole request head (request line and headers) must be there this long after the
  // connection was accepted, or after the first byte of a following request on it: a client
  // that sends a header line now and then is cut off (408), however often it sends.
  std::chrono::milliseconds HeadDeadline{5000};
  // An open connection between two requests is closed after this long without a byte.
  std::chrono::milliseconds IdleTimeout{2000};
  std::size_t MaxHeadBytes = 16 * 1024;  // beyond: 431
  // A request's body as it comes over the connection, framing included (chunked, or until the
  // peer closes): beyond it the request is refused with 413, whatever its encoding.
  std::size_t MaxBodyBytes = 64 * 1024;
  // One peer is one address; every loopback address counts as one peer, an IPv6 address by its /64.
  // Open at once: beyond, the oldest connections waiting for a head are closed (as below), and
  // a quarter more, new ones get 503.
  std::size_t MaxConnections = 512;
  std::size_t MaxConnectionsPerPeer = 128;  // beyond, a new one gets 503
  // Connections of one peer waiting for a request head: beyond this, its oldest waiting ones
  // are closed (those that have waited half a second at least, so that a burst of new
  // connections whose heads are on their way is spared), so that a peer that holds many
  // half-sent heads holds few descriptors for long.
  std::size_t MaxWaitingPerPeer = 32;
  std::size_t Workers = 16;  // requests served at once (an event stream holds one for its life)
};

struct TConnection;  // one accepted connection, in HttpGate.cpp

// The request, headers read, before its body is read: refuses it (Handled) or lets it on.
using TRequestCheck = std::function<httplib::Server::HandlerResponse(const httplib::Request&, httplib::Response&)>;

// httplib's server with a gate in front of it. A connection costs a worker thread only once
// its request head is complete; until then one thread waits for all of them, under the limits
// above. Every request is then checked in this order, before its body is read:
//   - a body the limits refuse (Content-Length above MaxBodyBytes: 413; a Content-Encoding:
//     415; a transfer encoding other than chunked: 501; a body on GET or HEAD: 400);
//   - the check given to SetRequestCheck (the access token, Host, Origin...).
// Both checks run before "100 Continue" is sent to a client that waits for it. Use
// SetRequestCheck and SetErrorHandler instead of httplib's set_pre_routing_handler,
// set_expect_100_continue_handler, set_error_handler and set_post_routing_handler, which this
// class uses itself; set the timeouts before listening.
class TGatedServer : public httplib::Server {
public:
  explicit TGatedServer(THttpLimits limits = {});
  ~TGatedServer() override;
  TGatedServer(const TGatedServer&) = delete;
  TGatedServer& operator=(const TGatedServer&) = delete;

  void SetRequestCheck(TRequestCheck check);
  // Called for every answer of status 400 and above that has no body yet; the gate's own
  // refusals (413 for a body that outgrew the limit while it was read) are set before it.
  void SetErrorHandler(Handler handler);

  // Listens with a deep queue of connections waiting to be accepted (httplib's is 5).
  bool WidenBacklog();

  const THttpLimits& Limits() const { return FLimits; }

  // The answer's body of a refusal: {"error": "..."}.
  static std::string ErrorBody(const std::string& error);

  struct TGate;

private:
  // Called by httplib for every accepted connection: hands it to the gate and returns.
  bool process_and_close_socket(socket_t sock) override;
  // The body's limits, then the check given: before httplib reads a byte of the body.
  HandlerResponse Check(const httplib::Request& request, httplib::Response& response);
  friend struct TGate;
  bool ServeOne(TConnection& connection);

  THttpLimits FLimits;
  TRequestCheck FCheck;
  Handler FErrorHandler;
  std::unique_ptr<TGate> FGate;
};

}  // namespace Tool::Panel
