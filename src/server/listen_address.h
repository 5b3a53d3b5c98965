#pragma once
// Listen addresses ("host:port") and opening the listening socket, with errors worded as the
// platform words them ("listen tcp 127.0.0.1:8080: bind: address already in use").

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace server {

struct ListenAddress {
  std::string host;  // empty: every interface
  uint16_t port = 0;
};

// Splits "host:port", "[v6]:port" or ":port"; a port may be a number or a service name
// ("http"); an empty port means any free port. An empty address means ":80", or ":443" with tls.
// Errors: "listen tcp: address 300000: invalid port", "... missing port in address", ...
base::Result<ListenAddress> parse_listen_address(std::string_view address, bool tls);

// Opens acceptor listening on address: a host name is resolved (IPv4 preferred), an empty host
// listens on every interface, IPv6 and IPv4 alike. With reuse_port the socket has SO_REUSEPORT,
// so another process may listen on the same address at the same time (a restart without a gap).
// The acceptor must be closed on entry.
base::Error open_listener(boost::asio::ip::tcp::acceptor& acceptor, std::string_view address,
                          bool tls, bool reuse_port = false);

// "127.0.0.1:8080", "[::1]:8080", an IPv4-mapped IPv6 address shown as IPv4.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace server
