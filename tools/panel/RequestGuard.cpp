// RequestGuard.cpp - the listen address, the Host and Origin checks, and the tokens.
#include "RequestGuard.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace Tool::Panel {

using Platform::TError;
using Platform::TErrorKind;

namespace {

// Only ASCII letters change, whatever the locale; other bytes pass through as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// For host names and the URL scheme, where case does not count. It returns at the first
// difference, so tokens go through SameSecret instead.
bool SameText(std::string_view one, std::string_view other) {
  if (one.size() != other.size()) return false;
  for (std::size_t i = 0; i < one.size(); ++i)
    if (Lower(one[i]) != Lower(other[i])) return false;
  return true;
}

// "HOST[:PORT]" or "[V6][:PORT]", split; the port is absent when not given.
struct TAuthority {
  std::string Host;  // without brackets
  // Kept apart from port 0: ParseListenAddress insists on a port, while HostAllowed reads an
  // absent one as 80.
  std::optional<std::uint16_t> Port;
  // The brackets are gone from Host, so this is what lets callers check that brackets and IPv6 go
  // together.
  bool Bracketed = false;
};

// "[::1]:8208" gives Host "::1", Bracketed and port 8208. A bare "::1" is refused: its first colon
// is at 0, which leaves the host empty.
std::optional<TAuthority> SplitAuthority(std::string_view text) {
  TAuthority authority;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    authority.Host = std::string(text.substr(1, close - 1));
    authority.Bracketed = true;
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    const std::size_t colon = text.find(':');
    authority.Host = std::string(text.substr(0, colon));
    // The colon stays in `rest`, so that "host:" (a port begun but empty, refused below) differs
    // from "host" (no port).
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (authority.Host.empty()) return std::nullopt;
  if (!rest.empty()) {
    rest.remove_prefix(1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // The whole rest must be digits: "80x" stops before its end and fails. 65536 fits in `value`
    // but would wrap to 0 in the cast, so the range is checked first.
    if (rest.empty() || error != std::errc() || end != rest.data() + rest.size() || value > 65535) return std::nullopt;
    authority.Port = static_cast<std::uint16_t>(value);
  }
  return authority;
}

// An IPv4 address fills the first four bytes and leaves the rest zero. Bytes of two addresses may
// be compared only when Ipv6 is equal too.
struct TAddressBytes {
  bool Ipv6 = false;
  std::array<unsigned char, 16> Bytes{};
};

// Takes address literals only, since inet_pton looks no name up. Comparing the parsed bytes makes
// spelling irrelevant: "::1" and "0:0:0:0:0:0:0:1" are equal.
std::optional<TAddressBytes> ParseAddress(const std::string& text) {
  TAddressBytes address;
  if (inet_pton(AF_INET, text.c_str(), address.Bytes.data()) == 1) return address;
  if (inet_pton(AF_INET6, text.c_str(), address.Bytes.data()) == 1) {
    address.Ipv6 = true;
    return address;
  }
  return std::nullopt;
}

}  // namespace

// The port is a parameter because Port may be 0, when only the bound socket knows the real one.
std::string TListenAddress::Authority(std::uint16_t port) const {
  return (Ipv6 ? "[" + Host + "]" : Host) + ":" + std::to_string(port);
}

Platform::TResult<TListenAddress> ParseListenAddress(std::string_view text) {
  const auto bad = [&](const std::string& why) {
    return TError(TErrorKind::Invalid, "--listen '" + std::string(text) + "': " + why);
  };
  const std::optional<TAuthority> authority = SplitAuthority(text);
  if (!authority || !authority->Port) return bad("expected HOST:PORT, such as 127.0.0.1:8208 or [::1]:8208");
  TListenAddress address;
  address.Port = *authority->Port;
  // The name is mapped here without asking a resolver, so it means IPv4 loopback whatever the
  // hosts file says.
  if (!authority->Bracketed && SameText(authority->Host, "localhost")) {
    address.Host = "127.0.0.1";
    address.Loopback = true;
    return address;
  }
  const std::optional<TAddressBytes> bytes = ParseAddress(authority->Host);
  if (!bytes) return bad("the host is not an address (an IPv4 address, [an IPv6 address], or localhost)");
  if (bytes->Ipv6 != authority->Bracketed) return bad("an IPv6 address is written in brackets, [::1]:8208");
  address.Host = authority->Host;
  address.Ipv6 = bytes->Ipv6;
  const auto& b = bytes->Bytes;
  if (bytes->Ipv6) {
    static constexpr std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<unsigned char, 16> any{};
    address.Loopback = b == loopback;
    address.Wildcard = b == any;
  } else {
    address.Loopback = b[0] == 127;
    address.Wildcard = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  }
  return address;
}

Platform::TResult<std::string> MakeToken() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from
    // `filled` until all 16 are there.
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return TError::FromErrno(TErrorKind::Io, "random token", errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    // High half first: the byte 0xa7 becomes "a7".
    token += digits[byte >> 4];
    token += digits[byte & 15];
  }
  return token;
}

bool SameSecret(std::string_view one, std::string_view other) {
  // The length of our tokens is no secret; their content is.
  if (one.size() != other.size()) return false;
  // Differences are gathered with OR and looked at only after the last byte; an early return would
  // show how much of a guess was right.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < one.size(); ++i)
    difference |= static_cast<unsigned char>(one[i] ^ other[i]);
  return difference == 0;
}

TRequestGuard::TRequestGuard(TListenAddress address, std::uint16_t boundPort, std::string sessionToken,
                             std::string accessToken)
    : FAddress(std::move(address)),
      FBoundPort(boundPort),
      FSessionToken(std::move(sessionToken)),
      FAccessToken(std::move(accessToken)) {}

bool TRequestGuard::HostAllowed(std::string_view host) const {
  const std::optional<TAuthority> authority = SplitAuthority(host);
  if (!authority) return false;
  if (authority->Port.value_or(80) != FBoundPort) return false;
  if (!authority->Bracketed && SameText(authority->Host, "localhost")) return true;
  const std::optional<TAddressBytes> given = ParseAddress(authority->Host);
  // A name other than localhost is what DNS rebinding sends: refused.
  if (!given || given->Ipv6 != authority->Bracketed) return false;
  // Every address of the machine, of the family listened on.
  if (FAddress.Wildcard) return given->Ipv6 == FAddress.Ipv6;
  // Compared as bytes, not as text, so another spelling of the same IPv6 address is accepted.
  const std::optional<TAddressBytes> listened = ParseAddress(FAddress.Host);
  return listened && listened->Ipv6 == given->Ipv6 && listened->Bytes == given->Bytes;
}

bool TRequestGuard::OriginAllowed(std::string_view origin, std::string_view host) const {
  if (origin.empty()) return true;
  static constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !SameText(origin.substr(0, scheme.size()), scheme)) return false;
  const std::string_view authority = origin.substr(scheme.size());
  return HostAllowed(authority) && SameText(authority, host);
}

bool TRequestGuard::SessionTokenValid(std::string_view token) const { return SameSecret(token, FSessionToken); }

bool TRequestGuard::AccessTokenValid(std::string_view token) const {
  // SameSecret finds two empty strings equal, so without the first test an empty token would pass
  // when none is set.
  return !FAccessToken.empty() && SameSecret(token, FAccessToken);
}

std::string TRequestGuard::AccessCookie() const { return "dravik_access_" + std::to_string(FBoundPort); }

// Either header is enough: a wrong or absent Authorization still leaves the cookie to be tried.
bool TRequestGuard::AccessGranted(std::string_view cookieHeader, std::string_view authorizationHeader) const {
  if (FAccessToken.empty()) return false;
  static constexpr std::string_view bearer = "Bearer ";
  if (authorizationHeader.size() > bearer.size() && authorizationHeader.substr(0, bearer.size()) == bearer &&
      SameSecret(authorizationHeader.substr(bearer.size()), FAccessToken))
    return true;
  // Cookie: a=1; dravik_access_8208=...; b=2
  const std::string name = AccessCookie() + "=";
  // `name` ends in "=", so the cookie of port 8208 is not taken for that of another port that
  // begins with the same digits.
  std::string_view rest = cookieHeader;
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // A pair with the right name and a wrong value does not end the search; a later one of the
    // same name may still match.
    if (pair.substr(0, name.size()) == name && SameSecret(pair.substr(name.size()), FAccessToken)) return true;
    // The last pair has no semicolon. Without this break, npos + 1 would wrap to 0, nothing would
    // be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace Tool::Panel
