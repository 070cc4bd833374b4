// RequestGuard_test.cpp - the listen address, the Host and Origin rules, the tokens.
#include <gtest/gtest.h>

#include <set>

#include "RequestGuard.h"

namespace {

using Tool::Panel::ParseListenAddress;
using Tool::Panel::TRequestGuard;

TEST(RequestGuard, ListenAddresses) {
  struct TCase {
    const char* Text;
    bool Valid;
    const char* Host;
    unsigned Port;
    bool Loopback, Wildcard;
  };
  const TCase cases[] = {
      {"127.0.0.1:8208", true, "127.0.0.1", 8208, true, false},
      {"127.1.2.3:1", true, "127.1.2.3", 1, true, false},
      {"localhost:0", true, "127.0.0.1", 0, true, false},
      {"LocalHost:80", true, "127.0.0.1", 80, true, false},
      {"[::1]:8208", true, "::1", 8208, true, false},
      {"0.0.0.0:8208", true, "0.0.0.0", 8208, false, true},
      {"[::]:8208", true, "::", 8208, false, true},
      {"192.168.1.5:65535", true, "192.168.1.5", 65535, false, false},
      {"127.0.0.1", false, "", 0, false, false},
      {"127.0.0.1:", false, "", 0, false, false},
      {"127.0.0.1:65536", false, "", 0, false, false},
      {"127.0.0.1:-1", false, "", 0, false, false},
      {"127.0.0.1:80x", false, "", 0, false, false},
      {"::1:8208", false, "", 0, false, false},
      {"[127.0.0.1]:8208", false, "", 0, false, false},
      {"example.com:8208", false, "", 0, false, false},
      {":8208", false, "", 0, false, false},
      {"[::1:8208", false, "", 0, false, false},
  };
  for (const TCase& c : cases) {
    // All rows share the assertions below, so the trace is what tells which row failed.
    SCOPED_TRACE(c.Text);
    auto address = ParseListenAddress(c.Text);
    // This has to be an ASSERT: the lines below read either the value or the error, and only one
    // of them is there. A mismatch ends the whole test, so the later rows do not run.
    ASSERT_EQ(address.HasValue(), c.Valid);
    if (!c.Valid) {
      // The message has to quote the refused text. The remaining columns of an invalid row are not
      // compared, which is why they hold fillers.
      EXPECT_NE(address.Error().Message.find(c.Text), std::string::npos) << address.Error().Message;
      continue;
    }
    EXPECT_EQ(address->Host, c.Host);
    EXPECT_EQ(address->Port, c.Port);
    EXPECT_EQ(address->Loopback, c.Loopback);
    EXPECT_EQ(address->Wildcard, c.Wildcard);
  }
  // Authority takes the port from its argument, not from the parsed text: the address was given
  // port 1, yet the answer ends in 9. It also puts back the brackets that Host is stored without.
  EXPECT_EQ(ParseListenAddress("[::1]:1").Value().Authority(9), "[::1]:9");
}

TEST(RequestGuard, HostMustBeTheListenAddressOrLocalhostWithThePort) {
  struct TCase {
    const char* Listen;
    const char* Host;
    bool Allowed;
  };
  const TCase cases[] = {
      {"127.0.0.1:8208", "127.0.0.1:8208", true},
      {"127.0.0.1:8208", "localhost:8208", true},
      {"127.0.0.1:8208", "LOCALHOST:8208", true},
      {"127.0.0.1:8208", "127.0.0.1:8209", false},
      {"127.0.0.1:8208", "127.0.0.1", false},  // port 80 then
      {"127.0.0.1:8208", "127.0.0.2:8208", false},
      {"127.0.0.1:8208", "evil.example:8208", false},  // DNS rebinding
      {"127.0.0.1:8208", "localhost.evil.example:8208", false},
      {"127.0.0.1:8208", "[::1]:8208", false},
      {"127.0.0.1:8208", "", false},
      {"127.0.0.1:8208", "127.0.0.1:8208:1", false},
      {"127.0.0.1:80", "127.0.0.1", true},
      {"[::1]:8208", "[::1]:8208", true},
      {"[::1]:8208", "[0:0::1]:8208", true},
      {"[::1]:8208", "localhost:8208", true},
      {"[::1]:8208", "::1:8208", false},
      {"0.0.0.0:8208", "192.168.1.5:8208", true},
      {"0.0.0.0:8208", "10.0.0.1:8208", true},
      {"0.0.0.0:8208", "panel.example:8208", false},
      {"0.0.0.0:8208", "[::1]:8208", false},
      {"[::]:8208", "[fe80::1]:8208", true},
      {"192.168.1.5:8208", "192.168.1.5:8208", true},
      {"192.168.1.5:8208", "192.168.1.6:8208", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Listen) + " / " + c.Host);
    auto address = ParseListenAddress(c.Listen);
    ASSERT_TRUE(address);
    // The port is handed over apart from the address, so the guard checks against this argument.
    // The two tokens are the same in all rows and do not decide any of them.
    const TRequestGuard guard(*address, address->Port, "session", "access-token-0123456789");
    EXPECT_EQ(guard.HostAllowed(c.Host), c.Allowed);
  }
}

TEST(RequestGuard, OriginMustBeThePanelsOwn) {
  // One guard serves all rows because the Host is an argument of each call and not part of the
  // guard.
  const TRequestGuard guard(ParseListenAddress("127.0.0.1:8208").Value(), 8208, "session", "access-token-0123456789");
  struct TCase {
    const char* Origin;
    const char* Host;
    bool Allowed;
  };
  const TCase cases[] = {
      {"", "127.0.0.1:8208", true},  // not a browser
      {"http://127.0.0.1:8208", "127.0.0.1:8208", true},
      {"http://localhost:8208", "localhost:8208", true},
      {"http://localhost:8208", "127.0.0.1:8208", false},  // another origin than the page's
      {"http://evil.example", "127.0.0.1:8208", false},
      {"http://evil.example:8208", "127.0.0.1:8208", false},
      {"https://127.0.0.1:8208", "127.0.0.1:8208", false},
      {"null", "127.0.0.1:8208", false},
      {"http://127.0.0.1:8209", "127.0.0.1:8208", false},
      {"http://", "127.0.0.1:8208", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Origin) + " / " + c.Host);
    EXPECT_EQ(guard.OriginAllowed(c.Origin, c.Host), c.Allowed);
  }
}

TEST(RequestGuard, SessionAndAccessTokens) {
  const auto address = ParseListenAddress("0.0.0.0:8208").Value();
  const TRequestGuard session(address, 8208, "0123456789abcdef0123456789abcdef", "s3cret-access-token");
  EXPECT_TRUE(session.SessionTokenValid("0123456789abcdef0123456789abcdef"));
  // Only the case of the last letter differs, so the comparison must not fold case although both
  // texts are the same hex number.
  EXPECT_FALSE(session.SessionTokenValid("0123456789abcdef0123456789abcdeF"));
  EXPECT_FALSE(session.SessionTokenValid(""));
  // The first 16 of the 32 characters: a matching prefix is not a match.
  EXPECT_FALSE(session.SessionTokenValid("0123456789abcdef"));
  // No access token is no open door.
  EXPECT_FALSE(TRequestGuard(address, 8208, "session", "").AccessGranted("dravik_access_8208=", "Bearer "));

  // The port given here matters to the cookie rows, since the cookie's name ends in it.
  const TRequestGuard guard(address, 8208, "session", "s3cret-access-token");
  struct TCase {
    const char* Cookie;
    const char* Authorization;
    bool Granted;
  };
  // Either the cookie or the header is enough by itself. The cookie is looked up by its whole name
  // among the pairs, so it is found between a=1 and b=2, but "xdravik_access_8208" does not count.
  // Browsers share cookies between the ports of a host, so the port in the name is what keeps two
  // panels apart. The header needs the Bearer scheme before the token.
  const TCase cases[] = {
      {"", "", false},
      {"dravik_access_8208=s3cret-access-token", "", true},
      {"a=1; dravik_access_8208=s3cret-access-token; b=2", "", true},
      {"dravik_access_8208=s3cret-access-tokenX", "", false},
      {"xdravik_access_8208=s3cret-access-token", "", false},
      {"dravik_access_8209=s3cret-access-token", "", false},  // another panel's
      {"dravik_access=s3cret-access-token", "", false},
      {"dravik_access_8208=", "", false},
      {"", "Bearer s3cret-access-token", true},
      {"", "Bearer s3cret-access-toke", false},
      {"", "Basic s3cret-access-token", false},
      {"", "s3cret-access-token", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Cookie) + " / " + c.Authorization);
    EXPECT_EQ(guard.AccessGranted(c.Cookie, c.Authorization), c.Granted);
  }
  // This check takes the bare token, without a cookie name or scheme, and again compares all of
  // it.
  EXPECT_TRUE(guard.AccessTokenValid("s3cret-access-token"));
  EXPECT_FALSE(guard.AccessTokenValid("s3cret"));
}

// A token is 32 lower-case hex digits, that is 128 random bits. The set drops duplicates, so one
// repeated token among the 64 would leave its size at 63. With that many bits a repeat by chance
// is not to be expected.
TEST(RequestGuard, TokensAreRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto token = Tool::Panel::MakeToken();
    // Making a token can fail, so the result is checked before it is dereferenced.
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), 32u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
