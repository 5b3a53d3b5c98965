#pragma once
// Cookies as RFC 6265 has them: reading the Cookie header, writing Set-Cookie.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace http {

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  // > 0: "Expires" that many seconds ahead and "Max-Age" with the number;
  // < 0: the cookie is to be deleted now ("Expires" at the epoch and "Max-Age=0");
  // 0: neither, the browser keeps the cookie until its own session ends.
  int64_t max_age = 0;
  bool secure = false;
  bool http_only = false;
  std::string same_site;  // "", "Lax", "Strict" or "None"; anything else is left out
};

// The value of every cookie of the request with that name, in the order sent, across all its
// "Cookie" headers. Pairs are separated by ";" and trimmed; a pair whose name is not a valid
// token or whose value holds bytes outside the cookie-octet set (blanks and commas allowed) is
// skipped; one pair of surrounding double quotes is removed from a value.
std::vector<std::string> cookie_values(const Request& r, std::string_view name);

// The Set-Cookie header value for c: "name=value" then, for those that are set and in this
// order, "; Path=", "; Domain=", "; Expires=", "; Max-Age=", "; HttpOnly", "; Secure",
// "; SameSite=". Bytes a cookie value may not hold are dropped from it (and from the path: ";"
// and controls); a value holding a blank or a comma is sent in double quotes. A domain that is
// not a valid host name or IP address is left out. Empty when the name is not a valid token.
// now is the moment Expires counts from.
std::string set_cookie_value(const Cookie& c, std::chrono::system_clock::time_point now);
std::string set_cookie_value(const Cookie& c);

}  // namespace http
