/*
 * Each I/O thread points a thread-local pointer at its ConnectionSet, and Registration reads that
 * pointer when it is built. A connection therefore joins the set of the thread that created it.
 * The counts rise on add and fall only on a remove that finds the connection.
 */
#include "server/connection_registry.h"

#include <vector>

namespace server {

namespace {
// Null on a thread until set_current_connections runs there.
thread_local ConnectionSet* current = nullptr;
}  // namespace

void ConnectionSet::add(Drainable* c, Protocol p) {
  members_.insert(c);
  open_.fetch_add(1, std::memory_order_relaxed);
  by_protocol_[static_cast<int>(p)].fetch_add(1, std::memory_order_relaxed);
}

void ConnectionSet::remove(Drainable* c, Protocol p) {
  // Removing a connection that is not in the set leaves the counts unchanged.
  if (members_.erase(c) == 0) return;
  open_.fetch_sub(1, std::memory_order_relaxed);
  by_protocol_[static_cast<int>(p)].fetch_sub(1, std::memory_order_relaxed);
}

void ConnectionSet::drain_all() {
  // drain() may close a connection and so remove it: work on a copy.
  std::vector<Drainable*> all(members_.begin(), members_.end());
  for (Drainable* c : all)
    if (members_.count(c)) c->drain();
}

ConnectionSet* current_connections() { return current; }

void set_current_connections(ConnectionSet* set) { current = set; }

}  // namespace server
