#pragma once
// Socket facts the connections use to judge a slow client.

#include <boost/asio/ip/tcp.hpp>

namespace server {

// Bytes written to socket that the kernel has not yet seen acknowledged by the peer, or -1
// when unknown. When it shrinks, the client is reading, however long our own write waits for
// room in a large send buffer.
long unsent_bytes(boost::asio::ip::tcp::socket& socket);

}  // namespace server
