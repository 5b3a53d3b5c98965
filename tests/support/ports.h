#pragma once
// Loopback ports for servers that tests start.

#include <cstdint>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel picked it for a socket that is
// closed again); 0 when no socket could be made.
uint16_t free_port();

// Whether something on 127.0.0.1 accepts a TCP connection on port now.
bool port_accepts(uint16_t port);

}  // namespace testsupport
