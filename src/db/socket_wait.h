#pragma once
// Waiting for a libpq connection's socket without blocking the thread: the awaiting coroutine
// suspends on its own executor until the socket is ready or the operation's deadline passes.
//
// One SocketWait serves one operation on one connection. It never owns the descriptor (libpq
// does): either it watches the socket itself while the operation runs and lets go of it,
// unclosed, when destroyed (watch), or it waits through the connection's own registration
// (use). Destroy it before the connection. The awaiting coroutine's executor must not run
// two handlers at once (an io_context run by one thread, or a strand), since the deadline's
// handler touches the same state as the waiting coroutine.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/task.h"

struct pg_conn;  // libpq's PGconn

namespace db::detail {

class DeadlineWatch;

class SocketWait {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Outcome {
    Ready,     // the socket is ready (or may be: check again, libpq tells)
    TimedOut,  // the deadline passed first
    Failed,    // the socket cannot be waited for (closed, invalid)
  };

  // Waits on ex, bounded by deadline (Clock::time_point::max() for none): with watch, the
  // deadline is registered there (no timer of the event loop's; see DeadlineWatch), else a
  // timer of ex's loop bounds the operation.
  SocketWait(const boost::asio::any_io_executor& ex, Clock::time_point deadline,
             DeadlineWatch* watch = nullptr);
  ~SocketWait();
  SocketWait(const SocketWait&) = delete;
  SocketWait& operator=(const SocketWait&) = delete;

  // Watches fd from now on, letting go of the one watched before. Call it again whenever
  // libpq may have replaced its socket (while connecting). False when fd cannot be watched.
  bool watch(int fd);
  // Waits through descriptor, which stays registered after this SocketWait is gone (see
  // SocketWatch). False for nullptr.
  bool use(boost::asio::posix::stream_descriptor* descriptor);

  // Until conn can read on: at once when its TLS layer already holds decrypted data, else when
  // the socket is readable (data already there counts: each wait asks the kernel afresh).
  // Throws system_error(operation_aborted) when the awaiting coroutine is cancelled.
  base::Task<Outcome> readable(pg_conn* conn);
  // Until the watched socket accepts more data. Cancellation as for readable.
  base::Task<Outcome> writable();

  // Whether the deadline has passed.
  bool expired() const;

 private:
  struct State;
  base::Task<Outcome> wait(bool write);

  std::shared_ptr<State> state_;
};

}  // namespace db::detail
