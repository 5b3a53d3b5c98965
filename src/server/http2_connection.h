#pragma once
// HTTP/2 on one TLS connection (ALPN "h2"), on libnghttp2: frames in and out, each request
// built from its frames and handed to the same handler as HTTP/1.1, on the connection's thread,
// streams' handlers running side by side.

#include <memory>
#include <string>

#include "server/server_state.h"
#include "server/tls_stream.h"

namespace server {

// Serves the connection until the client, a time limit or a protocol error ends it (with a
// GOAWAY when there is still a peer to tell). Keeps itself alive through its operations.
void serve_http2(TlsStream stream, std::shared_ptr<const ServerState> state,
                 std::string remote_addr);

}  // namespace server
