/*
 * Builds wrappers that each take the next handler and return one that does its own step and then
 * calls it, or answers and stops. Logging and security headers always pass the request on. The
 * cross-site check can end a request with 403, and the sign-in check can end it with a 303 to
 * /login. Cross-site is judged by Sec-Fetch-Site when it is sent, else by comparing the Origin's
 * authority with the request's host.
 */
#include "middleware.h"

#include <string_view>

#include "base/log.h"
#include "handlers/authenticated_user.h"
#include "http/reply.h"

http::Handler log_connection(http::Handler next) {
  return [next = std::move(next)](http::Response& w, http::Request& r) {
    base::log::line("Connection!");
    next(w, r);
  };
}

http::Handler secure_headers(http::Handler next) {
  return [next = std::move(next)](http::Response& w, http::Request& r) {
    w.headers.set("X-XSS-Protection", "1; mode=block");
    w.headers.set("X-Frame-Options", "deny");
    next(w, r);
  };
}

namespace {

bool unsafe_method(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// "host:port" with the port written out ("[::1]" and "[::1]:80" alike), lower case.
std::string with_port(std::string_view authority, std::string_view default_port) {
  std::string out = lower(authority);
  size_t host_end = 0;
  // Colons inside brackets belong to an IPv6 address, so the port colon is looked for only after
  // ']': "[::1]" becomes "[::1]:80" and "Example.com:8080" becomes "example.com:8080". An unclosed
  // bracket is returned as it is.
  if (!out.empty() && out[0] == '[') {
    host_end = out.find(']');
    if (host_end == std::string::npos) return out;
  }
  if (out.find(':', host_end) == std::string::npos) out.append(":").append(default_port);
  return out;
}

// The authority of an origin "scheme://host[:port]", empty when it has none.
std::string origin_authority(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = lower(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (rest.empty()) return {};
  return with_port(rest, scheme == "https" ? "443" : "80");
}

bool cross_site(const http::Request& r) {
  // When this header is present it decides alone: "same-site" passes whatever Origin says.
  if (const std::string* site = r.headers.get("Sec-Fetch-Site")) return *site == "cross-site";
  const std::string* origin = r.headers.get("Origin");
  if (!origin) return false;
  if (*origin == "null") return true;
  std::string from = origin_authority(*origin);
  return from.empty() || from != with_port(r.host, r.tls ? "443" : "80");
}

}  // namespace

http::Handler reject_cross_site(http::Handler next) {
  return [next = std::move(next)](http::Response& w, http::Request& r) {
    if (unsafe_method(r.method) && r.path != "/webhook" && cross_site(r)) {
      http::error_reply(w, "Forbidden", 403);
      return;
    }
    next(w, r);
  };
}

http::Handler require_authenticated_user(const handlers::App& app, http::Handler next) {
  return [&app, next = std::move(next)](http::Response& w, http::Request& r) {
    // A result of 0 sends the client to /login; 303 makes it follow with a GET.
    if (handlers::authenticated_user(app, w, r) == 0) {
      http::redirect_reply(w, r, "/login", 303);
      return;
    }
    next(w, r);
  };
}
