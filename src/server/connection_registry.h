#pragma once
// The connections open on one I/O thread, so a stopping server can ask each to finish (close
// when idle, answer what it has read, then close) and can tell when the last one has gone.
// Each set is touched only by its own thread while the loops run; the counts are read from
// any thread.

#include <atomic>
#include <cstddef>
#include <unordered_set>

namespace server {

// A connection (or a TLS handshake) a stopping server waits for.
class Drainable {
 public:
  virtual ~Drainable() = default;
  // Finish what was read, take nothing new, close. Called on the connection's own thread.
  virtual void drain() = 0;
};

enum class Protocol { handshake, http1, http2 };

class ConnectionSet {
 public:
  // Adds c. REQUIRES: called on the set's thread; c calls remove() before it goes.
  void add(Drainable* c, Protocol p);
  void remove(Drainable* c, Protocol p);
  // drain() on every connection of the set. REQUIRES: called on the set's thread.
  void drain_all();
  // Connections open now, all or of one protocol (any thread).
  size_t open() const { return open_.load(std::memory_order_relaxed); }
  size_t open(Protocol p) const { return by_protocol_[static_cast<int>(p)].load(std::memory_order_relaxed); }

 private:
  std::unordered_set<Drainable*> members_;
  std::atomic<size_t> open_{0};
  std::atomic<size_t> by_protocol_[3] = {};
};

// The set of the I/O thread running now (null outside a server's I/O thread).
ConnectionSet* current_connections();
// Makes set the one current_connections() gives on this thread (null: none).
void set_current_connections(ConnectionSet* set);

// Keeps one connection in the current thread's set while it lives.
class Registration {
 public:
  Registration(Drainable* c, Protocol p) : c_(c), p_(p), set_(current_connections()) {
    if (set_) set_->add(c_, p_);
  }
  ~Registration() {
    if (set_) set_->remove(c_, p_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  Drainable* c_;
  Protocol p_;
  ConnectionSet* set_;
};

}  // namespace server
