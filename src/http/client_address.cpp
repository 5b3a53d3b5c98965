#include "http/client_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "base/strings.h"

namespace http {
namespace {

// The address's bytes (4 for IPv4, 16 for IPv6); 0 when it is not an address. An IPv4 address
// written as IPv6 ("::ffff:1.2.3.4") counts as the IPv4 one.
int address_bytes(std::string_view text, uint8_t out[16]) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 45) return 0;
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), out) == 1) return 4;
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(out, mapped, 12) == 0) {
      std::memmove(out, out + 12, 4);
      return 4;
    }
    return 16;
  }
  return 0;
}

// One text per address, so that every spelling of it is counted as one client: IPv4 dotted
// decimal, IPv6 as inet_ntop writes it (lower case, zeros compressed), an IPv4-mapped IPv6
// address as its IPv4 form. Text that is no address is given back as it is.
std::string canonical(std::string_view text) {
  uint8_t bytes[16];
  int n = address_bytes(text, bytes);
  if (n == 0) return std::string(text);
  char out[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(n == 4 ? AF_INET : AF_INET6, bytes, out, sizeof out)) return std::string(text);
  return out;
}

}  // namespace

base::Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  TrustedProxies out;
  if (base::trim(list).empty()) return {out, {}};
  for (std::string_view entry : base::split(list, ',')) {
    entry = base::trim(entry);
    Range r;
    std::string_view address = entry;
    std::string_view prefix;
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      address = entry.substr(0, slash);
      prefix = entry.substr(slash + 1);
    }
    r.length = address_bytes(address, r.bytes);
    bool ok = r.length != 0;
    r.prefix = r.length * 8;
    if (ok && !prefix.empty()) {
      int n = 0;
      for (char c : prefix) {
        if (c < '0' || c > '9' || n > 128) {
          ok = false;
          break;
        }
        n = n * 10 + (c - '0');
      }
      // A mapped IPv4 address written as IPv6 keeps its IPv4 prefix length.
      if (r.length == 4 && address.find(':') != std::string_view::npos) n -= 96;
      if (n < 0 || n > r.length * 8) ok = false;
      r.prefix = n;
    } else if (ok && entry.find('/') != std::string_view::npos) {
      ok = false;  // "10.0.0.0/" without a length
    }
    if (!ok) return base::Error::make("TRUSTED_PROXIES: cannot read \"" + std::string(entry) + "\"");
    out.ranges_.push_back(r);
  }
  return {out, {}};
}

bool TrustedProxies::contains(std::string_view address) const {
  uint8_t bytes[16];
  int length = address_bytes(address, bytes);
  if (length == 0) return false;
  for (const Range& r : ranges_) {
    if (r.length != length) continue;
    int full = r.prefix / 8, rest = r.prefix % 8;
    if (std::memcmp(bytes, r.bytes, static_cast<size_t>(full)) != 0) continue;
    if (rest != 0) {
      uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
      if ((bytes[full] & mask) != (r.bytes[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string_view peer_host(std::string_view remote_addr) {
  if (!remote_addr.empty() && remote_addr.front() == '[') {
    size_t close = remote_addr.find(']');
    return close == std::string_view::npos ? remote_addr : remote_addr.substr(1, close - 1);
  }
  size_t colon = remote_addr.rfind(':');
  // One colon: IPv4 with a port. More: a bare IPv6 address.
  if (colon != std::string_view::npos && remote_addr.find(':') == colon) return remote_addr.substr(0, colon);
  return remote_addr;
}

std::string client_address(const Request& r, const TrustedProxies& proxies) {
  std::string peer(peer_host(r.remote_addr));
  if (proxies.empty() || !proxies.contains(peer)) return canonical(peer);
  // Walk X-Forwarded-For from the right: each hop a trusted proxy appended, until one that is not
  // trusted. Every header field counts, in order.
  std::vector<std::string_view> hops;
  for (const Header& h : r.headers) {
    if (!iequals(h.name, "X-Forwarded-For")) continue;
    for (std::string_view hop : base::split(h.value, ',')) hops.push_back(base::trim(hop));
  }
  std::string client = peer;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    uint8_t bytes[16];
    if (address_bytes(*it, bytes) == 0) break;  // garbage: stop at the last address believed
    client = std::string(*it);
    if (client.front() == '[') client = client.substr(1, client.size() - 2);
    if (!proxies.contains(client)) break;
  }
  return canonical(client);
}

}  // namespace http
