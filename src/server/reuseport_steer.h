#pragma once
// A listener that shares its port with others (SO_REUSEPORT) and is about to close: Linux
// resets every connection still queued on it or half-way through its handshake. Steering the
// group's new connections to the other listeners first leaves it only the ones it already has,
// which it can take in before it closes.

#include <functional>

#include "base/error.h"

namespace server {

// Finds this listener's place in its group by connecting to it (probes go to each place in
// turn) and attaches a classic BPF program that spreads new connections over the other places.
// Connections this listener accepts meanwhile, other than its own probes, go to `take`.
// Returns false, with nothing changed, when no other listener shares the port.
// REQUIRES: `listen_fd` listens with SO_REUSEPORT and is non-blocking; called on the thread that
// accepts on it.
base::Result<bool> steer_new_connections_away(int listen_fd, const std::function<void(int fd)>& take);

}  // namespace server
