#pragma once
// The one time limit a connection has at any moment, for HTTP/1.1 and HTTP/2 alike: waiting
// for a request head, a body, the next request, or for the client to take what is sent. The
// limits themselves are set in ServerOptions (server.h); body_due() below is the one for a whole
// request body.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/server_socket.h"

namespace server {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;

  explicit Deadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  // Calls expired() once limit has passed, unless the deadline is set again or cleared first.
  // Replaces the deadline set before. REQUIRES: expired keeps the owner of this deadline alive
  // (it holds the connection), and is called on the connection's thread.
  template <class F>
  void arm(std::chrono::milliseconds limit, F expired) {
    arm_at(Clock::now() + limit, std::move(expired));
  }

  // The same with an absolute time.
  template <class F>
  void arm_at(Clock::time_point when, F expired) {
    socket_ = nullptr;
    timer_.expires_at(when);
    wait(std::move(expired));
  }

  // The send limit, which is on progress: expired() is called once limit passes without the
  // client taking any of what the kernel holds for it on socket. A slow reader that keeps
  // reading is served to the end however long the whole answer takes.
  template <class F>
  void arm_send(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit,
                F expired) {
    socket_ = &socket;
    limit_ = limit;
    unsent_ = server::unsent_bytes(socket);
    timer_.expires_after(limit);
    wait(std::move(expired));
  }

  // No limit until the next arm (while a handler runs: a slow handler is not the client's doing).
  void clear() {
    socket_ = nullptr;
    timer_.expires_at(Clock::time_point::max());
  }

  // The deadline now set (time_point::max() when none).
  Clock::time_point expiry() const { return timer_.expiry(); }
  // Whether the deadline now set is the send limit.
  bool sending() const { return socket_ != nullptr; }

 private:
  template <class F>
  void wait(F expired) {
    timer_.async_wait([this, expired = std::move(expired)](error_code ec) mutable {
      // A wait that completed just before the deadline was set again is stale: only a passed
      // deadline counts.
      if (ec || timer_.expiry() > Clock::now()) return;
      if (socket_ != nullptr) {
        long unsent = server::unsent_bytes(*socket_);
        if (unsent >= 0 && unsent < unsent_) {
          unsent_ = unsent;
          timer_.expires_after(limit_);
          return wait(std::move(expired));
        }
      }
      socket_ = nullptr;
      expired();
    });
  }

  boost::asio::steady_timer timer_;
  boost::asio::ip::tcp::socket* socket_ = nullptr;  // set while the send limit counts
  std::chrono::milliseconds limit_{0};
  long unsent_ = -1;
};

// When a request body whose head ended at head_end must be complete, with received bytes of it
// in hand: body_deadline after the head, or later for a body that keeps coming at min_body_rate
// (bytes a second, 0 for none) on average since the head.
inline Deadline::Clock::time_point body_due(Deadline::Clock::time_point head_end, size_t received,
                                            std::chrono::milliseconds body_deadline,
                                            size_t min_body_rate) {
  std::chrono::milliseconds allowed = body_deadline;
  if (min_body_rate > 0) {
    auto by_rate = std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(received / min_body_rate * 1000 +
                                                    received % min_body_rate * 1000 / min_body_rate));
    allowed = std::max(allowed, by_rate);
  }
  return head_end + allowed;
}

}  // namespace server
