// RequestGuard.h - who may use the panel.
// The listen address, the Host and Origin checks, and the tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Result.h"

namespace Tool::Panel {

// An address to listen on, "HOST:PORT": an IPv4 address, an IPv6 address in brackets, or
// "localhost" (127.0.0.1). Port 0 asks the system for a free port.
struct TListenAddress {
  std::string Host;  // as it is given to the socket: "127.0.0.1", "::1", "0.0.0.0"
  std::uint16_t Port = 0;
  bool Loopback = false;  // 127.0.0.0/8 or ::1
  bool Wildcard = false;  // 0.0.0.0 or ::: every address of the machine
  bool Ipv6 = false;

  // "127.0.0.1:8208", "[::1]:8208": how a browser writes it in an address.
  std::string Authority(std::uint16_t port) const;
};

Platform::TResult<TListenAddress> ParseListenAddress(std::string_view text);

// A secret of 128 random bits from the system, as 32 hexadecimal digits.
Platform::TResult<std::string> MakeToken();

// The rules every request passes before it is served.
//
// - DNS rebinding: a page of a foreign site whose name was made to point at this machine
//   reaches the panel with its own name in Host. Host must therefore name the listen address
//   (on a wildcard address, any address literal) or localhost, with the port listened on.
// - Cross-site requests: every state-changing request is a POST that carries the per-run
//   session token in the X-Dravik-Token header. Only the panel's own page holds it (it is
//   written into the page it is served with); a foreign page can neither read it nor set the
//   header on a cross-origin request without a preflight, which is never granted. An Origin
//   that is not the panel's own is refused as well.
// - Access: every request must carry the access token (given, or made at start and printed in
//   the address to open), as the cookie the panel sets when the page is opened with
//   ?token=..., or as "Authorization: Bearer ...". Loopback is no boundary between the users
//   of one machine: without the token, any of them could read the page and its session token.
class TRequestGuard {
public:
  TRequestGuard(TListenAddress address, std::uint16_t boundPort, std::string sessionToken, std::string accessToken);

  bool HostAllowed(std::string_view host) const;
  // An absent Origin (a program, not a browser) passes; the token still has to be there.
  bool OriginAllowed(std::string_view origin, std::string_view host) const;
  bool SessionTokenValid(std::string_view token) const;

  // The access token from the Cookie header or the Authorization header.
  bool AccessGranted(std::string_view cookieHeader, std::string_view authorizationHeader) const;
  bool AccessTokenValid(std::string_view token) const;

  const std::string& SessionToken() const { return FSessionToken; }
  // "dravik_access_8208": a cookie of one port, since cookies are not kept apart by port, and
  // two panels on one machine would otherwise overwrite each other's.
  std::string AccessCookie() const;

private:
  TListenAddress FAddress;
  std::uint16_t FBoundPort;
  std::string FSessionToken;
  std::string FAccessToken;
};

// Compares two secrets in a time that does not depend on where they differ.
bool SameSecret(std::string_view one, std::string_view other);

}  // namespace Tool::Panel
