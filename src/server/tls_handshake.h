#pragma once
// A new TLS connection: the handshake (bounded by the header time limit), then HTTP/2 or
// HTTP/1.1 as ALPN chose.

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "server/server_state.h"

namespace server {

// Runs the server side of the handshake on socket and hands the connection to the protocol
// agreed. A failed handshake is logged ("http: TLS handshake error from 1.2.3.4:5678: ...").
// REQUIRES: state->tls is set.
void serve_tls(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerState> state,
               std::string remote_addr);

}  // namespace server
