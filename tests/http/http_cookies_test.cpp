// Reading cookies from requests and writing Set-Cookie values.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/cookies.h"
#include "request_builder.h"

namespace {

using http_routing_test::make_request;

// Every pair named exactly "id", across all Cookie fields, is returned in order. For example,
// "id=1" then "x=2; id=4" gives 1 and 4.
TEST(HttpCookies, ReadsValuesByName) {
  struct Case {
    std::vector<const char*> headers;
    std::vector<std::string> values;  // of the cookie "id"
  };
  // A value wrapped in double quotes loses them, and a bare name gives an empty value. Spaces
  // around the name and value are trimmed, but spaces and commas inside the value are kept. A lone
  // quote or a backslash drops only that pair, later pairs still count, and "i d" never matches
  // "id".
  const std::vector<Case> cases = {
      {{}, {}},
      {{"id=abc"}, {"abc"}},
      {{"a=1; id=2; id=3"}, {"2", "3"}},
      {{"id=1", "x=2; id=4"}, {"1", "4"}},
      {{"id=\"quoted\""}, {"quoted"}},
      {{"id=\"\""}, {""}},
      {{"id=\"open"}, {}},  // a lone quote is not a cookie octet
      {{"id=a b,c"}, {"a b,c"}},
      {{"id=a\\b; id=ok"}, {"ok"}},
      {{"id"}, {""}},
      {{"  id =v  ;"}, {"v"}},
      {{";;id=5;;"}, {"5"}},
      {{"ID=1; Id=2"}, {}},  // names are case-sensitive
      {{"i d=1; id=2"}, {"2"}},
      {{"id=YWJj-_=="}, {"YWJj-_=="}},  // "=" inside a value belongs to it
      {{"other=id=3"}, {}},
  };
  for (const Case& c : cases) {
    http::Request r = make_request("GET", "/");
    for (const char* h : c.headers) r.headers.add("Cookie", h);
    // Labels a failing row with its first header text.
    EXPECT_EQ(http::cookie_values(r, "id"), c.values) << (c.headers.empty() ? "" : c.headers[0]);
  }
}

// A fixed now makes Expires exact: 784111777 seconds plus a Max-Age of 3600 gives 09:49:37 on the
// same day.
TEST(HttpCookies, WritesSetCookie) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  // Starts each case from name "id" and value "v" and applies one edit, so each row differs only
  // in the fields it sets.
  auto cookie = [](auto edit) {
    http::Cookie c{.name = "id", .value = "v"};
    edit(c);
    return c;
  };
  struct Case {
    http::Cookie cookie;
    const char* header;
  };
  // A negative max age is written as Max-Age=0 with Expires one second after the epoch. INT64_MAX
  // keeps its Max-Age digits, but Expires stops at the last second of 9999.
  const std::vector<Case> cases = {
      {cookie([](http::Cookie&) {}), "id=v"},
      {cookie([](http::Cookie& c) { c.path = "/"; }), "id=v; Path=/"},
      {cookie([](http::Cookie& c) {
         // With every attribute set, they appear in a fixed order: Path, Domain, Expires, Max-Age,
         // HttpOnly, Secure, SameSite.
         c.path = "/";
         c.domain = "example.com";
         c.max_age = 3600;
         c.http_only = true;
         c.secure = true;
         c.same_site = "Lax";
       }),
       "id=v; Path=/; Domain=example.com; Expires=Sun, 06 Nov 1994 09:49:37 GMT; Max-Age=3600; "
       "HttpOnly; Secure; SameSite=Lax"},
      {cookie([](http::Cookie& c) { c.max_age = -1; }),
       "id=v; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0"},
      {cookie([](http::Cookie& c) { c.max_age = INT64_MAX; }),
       "id=v; Expires=Fri, 31 Dec 9999 23:59:59 GMT; Max-Age=9223372036854775807"},
      {cookie([](http::Cookie& c) { c.value = "a b"; }), "id=\"a b\""},
      {cookie([](http::Cookie& c) { c.value = "a;b\"c\\d\x01"; }), "id=abcd"},
      {cookie([](http::Cookie& c) { c.value = ""; }), "id="},
      {cookie([](http::Cookie& c) { c.path = "/a;b\r\n"; }), "id=v; Path=/ab"},
      {cookie([](http::Cookie& c) { c.domain = ".example.com"; }), "id=v; Domain=example.com"},
      {cookie([](http::Cookie& c) { c.domain = "127.0.0.1"; }), "id=v; Domain=127.0.0.1"},
      {cookie([](http::Cookie& c) { c.domain = "bad domain"; }), "id=v"},
      {cookie([](http::Cookie& c) { c.domain = "-x.com"; }), "id=v"},
      {cookie([](http::Cookie& c) { c.same_site = "Strict"; }), "id=v; SameSite=Strict"},
      {cookie([](http::Cookie& c) { c.same_site = "None"; }), "id=v; SameSite=None"},
      {cookie([](http::Cookie& c) { c.same_site = "bogus"; }), "id=v"},
      {cookie([](http::Cookie& c) { c.name = "bad name"; }), ""},
      {cookie([](http::Cookie& c) { c.name = ""; }), ""},
  };
  // The rows require a value with a space to be quoted and quotes, backslashes, semicolons and
  // control bytes to be stripped from values and paths. A leading dot is dropped from a domain,
  // while an invalid domain or unknown SameSite omits that attribute. A bad or empty name yields
  // an empty header.
  for (const Case& c : cases) EXPECT_EQ(http::set_cookie_value(c.cookie, now), c.header);
}

// Without a time argument, Expires counts from the current clock, so only its presence and the
// exact Max-Age are checked.
TEST(HttpCookies, ExpiresCountsFromNow) {
  http::Cookie c{.name = "id", .value = "v", .max_age = 60};
  const std::string header = http::set_cookie_value(c);
  EXPECT_NE(header.find("; Expires="), std::string::npos) << header;
  EXPECT_NE(header.find("; Max-Age=60"), std::string::npos) << header;
}

}  // namespace
