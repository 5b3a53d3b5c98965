// Which address a request came from, with and without trusted proxies in front.

#include "http/client_address.h"

#include <gtest/gtest.h>

namespace {

// Builds a request whose peer is "host:port" text, with one X-Forwarded-For field added per
// element, in the order given.
http::Request from(std::string peer, std::vector<std::string> forwarded = {}) {
  http::Request r;
  r.remote_addr = std::move(peer);
  for (const std::string& f : forwarded) r.headers.add("X-Forwarded-For", f);
  return r;
}

TEST(ClientAddress, ForwardedForIsBelievedOnlyFromTrustedProxies) {
  // Spaces around entries and after commas are accepted. The list mixes a CIDR range, a single
  // IPv6 address and a single IPv4 address.
  auto proxies = http::TrustedProxies::parse(" 10.0.0.0/8, ::1 ,192.168.1.5");
  ASSERT_FALSE(proxies.err) << proxies.err.text();
  struct Case {
    std::string peer;
    std::vector<std::string> forwarded;
    // The bare address is expected, with the port and any brackets removed from the peer.
    std::string want;
  } cases[] = {
      {"203.0.113.9:5000", {"1.2.3.4"}, "203.0.113.9"},                 // not a proxy: ignored
      {"10.1.2.3:5000", {"1.2.3.4"}, "1.2.3.4"},                       // the load balancer's word
      {"10.1.2.3:5000", {"6.6.6.6, 1.2.3.4"}, "1.2.3.4"},              // a forged hop in front
      {"10.1.2.3:5000", {"1.2.3.4, 10.9.9.9"}, "1.2.3.4"},             // two proxies in a row
      {"10.1.2.3:5000", {"6.6.6.6", "1.2.3.4"}, "1.2.3.4"},            // several header fields
      {"10.1.2.3:5000", {"not-an-address"}, "10.1.2.3"},               // garbage: the proxy itself
      {"10.1.2.3:5000", {"1.2.3.4, garbage"}, "10.1.2.3"},
      {"10.1.2.3:5000", {}, "10.1.2.3"},
      {"[::1]:5000", {"2001:db8::7"}, "2001:db8::7"},
      {"[2001:db8::1]:443", {"1.2.3.4"}, "2001:db8::1"},
      {"192.168.1.5:80", {"192.168.1.6"}, "192.168.1.6"},
      {"192.168.1.6:80", {"1.2.3.4"}, "192.168.1.6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::client_address(from(c.peer, c.forwarded), proxies.value), c.want) << c.peer;
  }
  // A default TrustedProxies trusts no peer.
  EXPECT_EQ(http::client_address(from("10.1.2.3:5000", {"1.2.3.4"}), http::TrustedProxies{}), "10.1.2.3")
      << "no trusted proxies: the peer, always";
}

// Limits count by the address, so every spelling of one address gives one text.
TEST(ClientAddress, EverySpellingOfAnAddressGivesOneText) {
  // Every spelling below arrives through a trusted peer, so only normalisation decides the
  // resulting text.
  auto proxies = http::TrustedProxies::parse("10.0.0.0/8");
  ASSERT_FALSE(proxies.err) << proxies.err.text();
  struct Case {
    std::string forwarded;
    std::string want;
  } cases[] = {
      {"2001:DB8::7", "2001:db8::7"},
      {"2001:0db8:0000:0000:0000:0000:0000:0007", "2001:db8::7"},
      {"[2001:db8::7]", "2001:db8::7"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"::FFFF:c633:6407", "198.51.100.7"},
      {"198.51.100.7", "198.51.100.7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::client_address(from("10.1.2.3:5000", {c.forwarded}), proxies.value), c.want) << c.forwarded;
  }
  // The same mapping applies to the peer itself, including one in brackets with a port.
  EXPECT_EQ(http::client_address(from("[::ffff:203.0.113.9]:5000"), http::TrustedProxies{}), "203.0.113.9");
}

// Prefixes longer than 32 bits for IPv4 or 128 for IPv6, empty or non-numeric prefixes, text that
// is no address and empty list entries all make parse report an error.
TEST(ClientAddress, BadProxyListsAreRefused) {
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "nonsense", "1.2.3.4,,", "::1/129", "10.0.0.0/x"}) {
    EXPECT_TRUE(http::TrustedProxies::parse(bad).err) << bad;
  }
  // Empty or blank input parses to an empty list without error, and /0 prefixes covering every
  // address are accepted.
  for (const char* good : {"", "  ", "0.0.0.0/0", "::/0", "127.0.0.1", "fd00::/8, 10.0.0.0/8"}) {
    EXPECT_FALSE(http::TrustedProxies::parse(good).err) << good;
  }
}

}  // namespace
