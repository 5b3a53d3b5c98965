#include "server/server_target.h"

#include <cctype>

#include "http/url.h"

namespace server {

namespace {

// The length of a leading "scheme://", or 0 when the target does not start with one.
size_t scheme_prefix(std::string_view t) {
  size_t i = 0;
  if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0]))) return 0;
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' ||
                          t[i] == '-' || t[i] == '.'))
    ++i;
  if (t.substr(i, 3) != "://") return 0;
  return i + 3;
}

}  // namespace

std::optional<RequestTarget> parse_request_target(std::string_view target) {
  RequestTarget out;
  std::string_view rest = target;
  if (rest.empty() || rest[0] != '/') {
    size_t prefix = scheme_prefix(rest);
    if (prefix == 0) return std::nullopt;  // "*", authority-form, or junk
    rest.remove_prefix(prefix);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    // Credentials have no place in a request, and a request names a host.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    out.authority = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  std::string_view escaped = rest.substr(0, q);
  if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
  std::optional<std::string> path = http::unescape(escaped, false);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  if (http::escape_path(out.path) != escaped) out.raw_path = std::string(escaped);
  return out;
}

}  // namespace server
