#pragma once
// The address of the client a request came from: the socket's peer, or, when that peer is a
// trusted proxy (a load balancer), the right-most address of X-Forwarded-For that is not itself
// a trusted proxy. A client can put anything into X-Forwarded-For; only what trusted proxies
// appended is believed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/request.h"

namespace http {

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Addresses or CIDR ranges separated by commas, IPv4 or IPv6 ("10.0.0.0/8, ::1"); blanks
  // around each allowed; an empty text trusts nobody. Fails naming the first entry it cannot read.
  static base::Result<TrustedProxies> parse(std::string_view list);

  // Whether the address (no port, no brackets) is one of the trusted ones.
  bool contains(std::string_view address) const;
  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    uint8_t bytes[16] = {};
    int length = 0;  // 4 or 16
    int prefix = 0;  // bits that must match
  };
  std::vector<Range> ranges_;
};

// The host part of "1.2.3.4:5678" or "[::1]:5678" (a text without port is given back as it is).
std::string_view peer_host(std::string_view remote_addr);

// The client's address of r under the rules above, without port.
std::string client_address(const Request& r, const TrustedProxies& proxies);

}  // namespace http
