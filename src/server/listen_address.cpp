/*
 * Turns a listen address into a bound, listening acceptor. parse_listen_address splits host from
 * port, and port_number reads the port as a number or looks it up as a service name. open_listener
 * then binds one of two ways: with no host it tries dual-stack IPv6 and falls back to IPv4; with a
 * host it resolves it through resolve_host and binds that single address. bind_and_listen makes
 * the socket calls in order and closes the acceptor on any failure, so a later attempt starts from
 * a closed acceptor again. Each error message names the step that failed.
 */
#include "server/listen_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <boost/asio/ip/v6_only.hpp>

#include "base/strings.h"

namespace server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

base::Error address_error(std::string_view address, std::string_view why) {
  return base::Error::make("listen tcp: address " + std::string(address) + ": " + std::string(why));
}

// The port text as a number: decimal (sign allowed, huge values clamp out of range), else a
// service name. Returns -1 for a port out of range, -2 for an unknown name.
long port_number(std::string_view port) {
  // An empty port becomes 0, which lets the system pick any free port.
  if (port.empty()) return 0;
  std::string_view digits = port;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone "-" counts as numeric and yields 0, while a lone "+" falls through to the service-name
  // lookup.
  bool numeric = !digits.empty() || negative;
  for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
  if (numeric) {
    long n = 0;
    for (char c : digits) {
      n = n * 10 + (c - '0');
      // The check runs after every digit, so n never overflows; for "70000" the fifth digit pushes
      // n past 65535 and the function returns -1.
      if (n > 65535) return -1;
    }
    // "-0" is accepted as 0, but any other negative value is out of range.
    return negative && n != 0 ? -1 : n;
  }
  struct servent entry;
  struct servent* found = nullptr;
  char buf[1024];
  std::string name(port);
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found)
    return -2;
  // s_port is stored in network byte order.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// The address to bind for host: a literal, or the first IPv4 (else IPv6) address of a name.
base::Result<asio::ip::address> resolve_host(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  // A literal address needs no lookup.
  if (!ec) return {literal, {}};
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // These lookup failures are all reported as "no such host"; any other failure uses the
    // resolver's own message.
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL)
                          ? "no such host"
                          : base::lower_first_letter(gai_strerror(rc));
    return base::Error::make("listen tcp: lookup " + host + ": " + why);
  }
  asio::ip::address v4, v6;
  for (struct addrinfo* a = list; a; a = a->ai_next) {
    // Only the first address of each family is kept, and IPv4 wins afterwards if both were found.
    if (a->ai_family == AF_INET && v4.is_unspecified()) {
      auto* sin = reinterpret_cast<struct sockaddr_in*>(a->ai_addr);
      v4 = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (a->ai_family == AF_INET6 && v6.is_unspecified()) {
      auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      v6 = asio::ip::address_v6(bytes, sin6->sin6_scope_id);
    }
  }
  freeaddrinfo(list);
  if (!v4.is_unspecified()) return {v4, {}};
  if (!v6.is_unspecified()) return {v6, {}};
  // The lookup succeeded but returned no IPv4 or IPv6 address.
  return base::Error::make("listen tcp: lookup " + host + ": no such host");
}

// Opens, configures, binds and starts listening; the error names the failing system call.
base::Error bind_and_listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dual_stack,
                            bool reuse_port, const std::string& shown) {
  boost::system::error_code ec;
  auto fail = [&](const char* call) {
    boost::system::error_code ignored;
    // The acceptor is left closed again, which open_listener's IPv4 retry relies on.
    acceptor.close(ignored);
    return base::Error::make("listen tcp " + shown + ": " + call + ": " + base::lower_first_letter(ec.message()));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  // A restarted server must be able to bind while old connections linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  if (reuse_port) {
    int on = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      ec.assign(errno, boost::system::system_category());
    if (ec) return fail("setsockopt");
  }
  if (dual_stack) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt");
  }
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) return fail("listen");
  return {};
}

}  // namespace

base::Result<ListenAddress> parse_listen_address(std::string_view address, bool tls) {
  if (address.empty()) address = tls ? ":443" : ":80";
  const std::string_view missing_port = "missing port in address";
  // The last colon separates the port, so "[::1]:80" splits before "80".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return address_error(address, missing_port);
  std::string_view host;
  // In the bracketed form, '[' may appear only at index 0 and ']' only before the port colon;
  // without brackets neither may appear at all.
  size_t open_from = 0, close_from = 0;  // where '[' and ']' may no longer appear
  if (address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return {{}, address_error(address, "missing ']' in address")};
    if (end + 1 == address.size()) return address_error(address, missing_port);
    // "[::1]x:80" reports a missing port, while "[::1]:80:90" reports too many colons, because its
    // last colon is not the one right after ']'.
    if (end + 1 != colon) {
      return {{}, address_error(address, address[end + 1] == ':' ? "too many colons in address"
                                                                  : missing_port)};
    }
    host = address.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = address.substr(0, colon);
    // An unbracketed IPv6 host such as "::1:80" is rejected here.
    if (host.find(':') != std::string_view::npos)
      return address_error(address, "too many colons in address");
  }
  if (address.find('[', open_from) != std::string_view::npos)
    return {{}, address_error(address, "unexpected '[' in address")};
  if (address.find(']', close_from) != std::string_view::npos)
    return {{}, address_error(address, "unexpected ']' in address")};

  std::string_view port = address.substr(colon + 1);
  long number = port_number(port);
  // Only the port text is shown, e.g. "listen tcp: address 300000: invalid port".
  if (number == -1) return address_error(port, "invalid port");
  if (number == -2) {
    return base::Error::make("listen tcp: lookup tcp/" + std::string(port) + ": unknown port");
  }
  return {ListenAddress{std::string(host), static_cast<uint16_t>(number)}, {}};
}

base::Error open_listener(tcp::acceptor& acceptor, std::string_view address, bool tls,
                          bool reuse_port) {
  auto [parsed, err] = parse_listen_address(address, tls);
  if (err) return err;
  // An empty host means every interface.
  if (parsed.host.empty()) {
    std::string shown = ":";
    shown += std::to_string(parsed.port);
    base::Error v6 = bind_and_listen(acceptor, tcp::endpoint(tcp::v6(), parsed.port), true, reuse_port,
                                     shown);
    if (!v6) return {};
    // A machine without IPv6 still serves every IPv4 interface.
    base::Error v4 = bind_and_listen(acceptor, tcp::endpoint(tcp::v4(), parsed.port), false,
                                     reuse_port, shown);
    // If IPv4 also fails, the IPv6 error is the one reported.
    return v4 ? v6 : base::Error();
  }
  auto [ip, lookup_err] = resolve_host(parsed.host);
  if (lookup_err) return lookup_err;
  tcp::endpoint endpoint(ip, parsed.port);
  // The message shows the resolved address, not the name that was given.
  return bind_and_listen(acceptor, endpoint, false, reuse_port, endpoint_text(endpoint));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  asio::ip::address a = endpoint.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string text = a.is_v6() ? "[" : "";
  text += a.to_string();
  text += a.is_v6() ? "]:" : ":";
  text += std::to_string(endpoint.port());
  return text;
}

}  // namespace server
