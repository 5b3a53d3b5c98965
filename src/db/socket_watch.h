#pragma once
// A connection's socket kept registered with the event loop it was last waited on, so that the
// statements after the first on that loop neither register nor let go of it (three system calls
// each). It is never closed here (libpq owns it). It is let go when the connection closes, when
// the connection moves to another loop, or when the loop is destroyed first: the loop's own
// shutdown lets go of every socket still registered with it, so a connection may outlive the
// loops it served on.
//
// One thread at a time uses a SocketWatch (the one running the connection's operation); the
// shutdown of a loop may run on another thread at the same time.

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace db::detail {

class SocketWatch {
 public:
  SocketWatch() = default;
  ~SocketWatch() { reset(); }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // The descriptor that watches fd on ex's event loop, registered there now unless it already
  // was; nullptr when fd cannot be watched. Valid until the next call, reset(), or the loop's
  // destruction.
  boost::asio::posix::stream_descriptor* on(const boost::asio::any_io_executor& ex, int fd);
  // Whether the socket is registered with ex's event loop now (a hint: the loop may be
  // shutting down).
  bool registered_with(const boost::asio::any_io_executor& ex) const;
  // Lets go of the registration, if any.
  void reset();

  struct Loop;  // what one event loop knows of the sockets registered with it

 private:
  friend struct Loop;
  std::shared_ptr<Loop> loop_;
  const void* context_ = nullptr;  // the loop's execution context, compared only
  std::optional<boost::asio::posix::stream_descriptor> descriptor_;  // guarded by loop_'s mutex
  int fd_ = -1;
};

}  // namespace db::detail
