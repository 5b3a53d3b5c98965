/*
 * Turns a site's base address into a RelyingParty. It lower-cases the text, drops the http or
 * https scheme, and keeps the authority up to the first '/', '?' or '#'. It then splits a
 * bracketed or plain host from its port and rebuilds the origin, leaving out a port that is the
 * scheme's default.
 */
#include "webauthn/relying_party.h"

#include <algorithm>
#include <cctype>

namespace webauthn {

base::Result<RelyingParty> relying_party_from_baseurl(std::string_view baseurl, std::string name) {
  std::string lower(baseurl);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = lower;
  std::string scheme;
  if (rest.starts_with("https://")) {
    scheme = "https";
  } else if (rest.starts_with("http://")) {
    scheme = "http";
  } else {
    return base::Error::make("base address: not http or https");
  }
  // The extra 3 skips "://".
  rest.remove_prefix(scheme.size() + 3);
  // With none of "/?#" present, find_first_of gives npos and substr keeps the rest whole.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return base::Error::make("base address: user info not expected");
  std::string_view host = authority;
  std::string_view port;
  // Colons inside brackets belong to the host: "[::1]:8443" gives host "::1" and port "8443".
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Error::make("base address: bad host");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return base::Error::make("base address: bad host");
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return base::Error::make("base address: no host");
  // An empty port passes this check and counts as the default.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return base::Error::make("base address: bad port");
  RelyingParty rp;
  rp.id = std::string(host);
  bool default_port = port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  // The brackets go back into the origin only; the id stays bare.
  std::string shown_host = authority.starts_with("[") ? "[" + rp.id + "]" : rp.id;
  rp.origin = scheme + "://" + shown_host + (default_port ? "" : ":" + std::string(port));
  rp.name = std::move(name);
  return base::Result<RelyingParty>{std::move(rp), {}};
}

}  // namespace webauthn
