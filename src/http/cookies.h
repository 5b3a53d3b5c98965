#pragma once
// Cookies as RFC 6265 has them: reading the Cookie header, writing Set-Cookie.

#include <cstdint>
#include <optional>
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
  int64_t max_age = 0;            // > 0 adds Max-Age and Expires
  bool secure = false;
  bool http_only = false;
  std::string same_site;          // "", "Lax", "Strict" or "None"
};

// Every cookie of the request with that name, in the order sent.
std::vector<std::string> cookie_values(const Request& r, std::string_view name);

// The Set-Cookie header value for c.
std::string set_cookie_value(const Cookie& c);

}  // namespace http
