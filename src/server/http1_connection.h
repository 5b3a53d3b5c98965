#pragma once
// HTTP/1.x on one connection: requests read one after the other (pipelined ones answered in
// order), each handler run on this connection's thread, each answer written back before the
// next request is read.

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "server/server_state.h"
#include "server/tls_stream.h"

namespace server {

// Serves the connection until the client or a time limit ends it; it keeps itself alive
// through its pending operations. remote_addr is the client's "ip:port".
void serve_http1(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerState> state,
                 std::string remote_addr);
// The same over an established TLS stream.
void serve_http1(TlsStream stream, std::shared_ptr<const ServerState> state,
                 std::string remote_addr);

}  // namespace server
