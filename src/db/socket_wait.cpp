#include "db/socket_wait.h"

#include <libpq-fe.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "db/deadline_watch.h"

namespace db::detail {

namespace asio = boost::asio;

// Shared with the deadline's handler, which may run after the SocketWait is gone.
struct SocketWait::State final : DeadlineWatch::Entry, std::enable_shared_from_this<State> {
  explicit State(const asio::any_io_executor& on) : ex(on), own(on), timer(on) {}

  // Called by the deadline watch on its own thread: the rest happens on the operation's
  // executor, as with the timer.
  void expire() override {
    asio::post(ex, [s = shared_from_this()] { s->on_deadline(); });
  }
  void on_deadline() {
    if (done) return;  // the operation ended in time
    expired = true;
    boost::system::error_code ignored;
    if (socket) socket->cancel(ignored);
  }

  asio::any_io_executor ex;
  asio::posix::stream_descriptor own;              // registered here (watch)
  asio::posix::stream_descriptor* socket = nullptr;  // the one waited on: own, or borrowed (use)
  asio::steady_timer timer;
  DeadlineWatch* watch = nullptr;  // where the deadline is registered, if it is
  bool expired = false;
  bool done = false;  // the SocketWait is gone: a late deadline must not touch socket
};

SocketWait::SocketWait(const asio::any_io_executor& ex, Clock::time_point deadline,
                       DeadlineWatch* watch)
    : state_(std::make_shared<State>(ex)) {
  if (deadline == Clock::time_point::max()) return;
  if (watch && watch->add(*state_, deadline)) {
    state_->watch = watch;
    return;
  }
  state_->timer.expires_at(deadline);
  state_->timer.async_wait([s = state_](const boost::system::error_code& ec) {
    if (!ec) s->on_deadline();
  });
}

SocketWait::~SocketWait() {
  // The descriptor is libpq's: stop watching it, never close it.
  state_->done = true;
  if (state_->watch) state_->watch->remove(*state_);
  if (state_->own.is_open()) state_->own.release();
  if (!state_->watch) state_->timer.cancel();
}

bool SocketWait::watch(int fd) {
  if (state_->own.is_open()) state_->own.release();
  state_->socket = nullptr;
  if (fd < 0) return false;
  boost::system::error_code ec;
  state_->own.assign(fd, ec);
  if (ec) return false;
  state_->socket = &state_->own;
  return true;
}

bool SocketWait::use(asio::posix::stream_descriptor* descriptor) {
  if (state_->own.is_open()) state_->own.release();
  state_->socket = descriptor;
  return descriptor != nullptr;
}

bool SocketWait::expired() const { return state_->expired; }

base::Task<SocketWait::Outcome> SocketWait::readable(pg_conn* conn) {
  if (state_->expired) co_return Outcome::TimedOut;
  // TLS may hold a decrypted record that the socket no longer shows. (Data already in the
  // socket is no concern: Asio re-arms the descriptor's events for every wait, and the kernel
  // reports readiness that is already there.)
  if (PQsslInUse(conn)) {
    auto* ssl = static_cast<SSL*>(PQsslStruct(conn, "OpenSSL"));
    if (ssl && SSL_pending(ssl) > 0) co_return Outcome::Ready;
  }
  co_return co_await wait(false);
}

base::Task<SocketWait::Outcome> SocketWait::writable() {
  if (state_->expired) co_return Outcome::TimedOut;
  co_return co_await wait(true);
}

base::Task<SocketWait::Outcome> SocketWait::wait(bool write) {
  if (!state_->socket || !state_->socket->is_open()) co_return Outcome::Failed;
  using Wait = asio::posix::descriptor_base::wait_type;
  auto [ec] = co_await state_->socket->async_wait(write ? Wait::wait_write : Wait::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return Outcome::Ready;
  if (ec == asio::error::operation_aborted) {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() == asio::cancellation_type::none && state_->expired) {
      co_return Outcome::TimedOut;
    }
    throw boost::system::system_error(ec);
  }
  co_return Outcome::Failed;
}

}  // namespace db::detail
