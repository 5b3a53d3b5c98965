/*
 * Keeps a connection of its own LISTENing on one channel and passes each notification to the
 * callbacks. start makes a strand and a timer and spawns run on that strand. run repeats
 * listen_once, which connects, sends LISTEN and reads notifications until the link fails, then
 * waits a pause that doubles on each failure. stop sets an atomic flag and cancels the timer
 * through the strand, so a pending pause ends at once and both loops see the flag.
 */
#include "db/change_listener.h"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "db/connection.h"

namespace db {

namespace {
// The pause runs 250, 500, 1000, 2000, 4000 ms, then stays at 5000.
constexpr std::chrono::milliseconds kFirstPause{250};
constexpr std::chrono::milliseconds kLongestPause{5000};
// How often a quiet connection looks whether it is asked to stop.
constexpr std::chrono::seconds kLookForStop{1};
const base::Error ErrUnwatchable = base::Error::make("db: the listening connection's socket cannot be watched");
}  // namespace

ChangeListener::ChangeListener(const std::string& url, const PoolOptions& options, std::string channel,
                               ChangeListenerCallbacks callbacks)
    : params_(std::make_unique<detail::ConnectParams>(detail::make_connect_params(
          url, options, std::getenv("PGSSLMODE"), std::getenv("PGCONNECT_TIMEOUT")))),
      channel_(std::move(channel)),
      callbacks_(std::move(callbacks)) {}

ChangeListener::~ChangeListener() = default;

void ChangeListener::start(boost::asio::any_io_executor ex) {
  // The timer is bound to the strand so that stop's posted cancel runs in order with run's waits.
  strand_.emplace(boost::asio::make_strand(ex));
  timer_.emplace(*strand_);
  boost::asio::co_spawn(*strand_, run(), boost::asio::detached);
}

void ChangeListener::stop() {
  stopping_.store(true, std::memory_order_release);
  // Before start there is no strand; only the flag is set, and a later start's run exits at once.
  if (strand_) boost::asio::post(*strand_, [this] { timer_->cancel(); });
}

base::Task<void> ChangeListener::pause(std::chrono::milliseconds d) {
  timer_->expires_after(d);
  // The error code absorbs operation_aborted from a cancel, so pause returns normally and run
  // rechecks stopping_.
  boost::system::error_code ec;  // cancelled by stop()
  co_await timer_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

base::Task<void> ChangeListener::run() {
  std::chrono::milliseconds wait = kFirstPause;
  while (!stopping_.load(std::memory_order_acquire)) {
    const auto began = std::chrono::steady_clock::now();
    co_await listen_once();
    if (stopping_.load(std::memory_order_acquire)) break;
    // A connection that listened for a while starts over with the short pause.
    if (std::chrono::steady_clock::now() - began > kLongestPause) wait = kFirstPause;
    co_await pause(wait);
    wait = std::min(wait * 2, kLongestPause);
  }
}

base::Task<void> ChangeListener::listen_once() {
  auto lost = [this](const base::Error& why) {
    // The exchange tells a lost live listener apart from a failed attempt, and clears the flag
    // only once.
    const bool was = listening_.exchange(false, std::memory_order_acq_rel);
    base::log::line(std::string(was ? "The listener on \"" : "Listening on \"") + channel_ +
                    (was ? "\" lost its connection: " : "\" failed: ") + why.text() +
                    "; pages read the database until it listens again");
    callbacks_.on_lost();
  };
  auto made = co_await detail::Connection::connect(*params_);
  if (made.err) co_return lost(made.err);
  std::unique_ptr<detail::Connection> conn = std::move(made.value);
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;

  {
    const std::string sql = "LISTEN " + channel_;
    detail::EncodedParams none;
    detail::Answer answer;
    // LISTEN gets ten seconds; a timeout comes back as an error and counts as lost.
    detail::SocketWait wait(ex, detail::SocketWait::Clock::now() + std::chrono::seconds(10));
    if (!wait.use(conn->watched_on(ex))) co_return lost(ErrUnwatchable);
    detail::Failure f = co_await conn->run(wait, detail::Statement{sql, &none, false}, answer);
    if (f.err) co_return lost(f.err);
  }
  listening_.store(true, std::memory_order_release);
  callbacks_.on_listening();
  base::log::line("Listening on \"" + channel_ + "\"");
  while (!stopping_.load(std::memory_order_acquire)) {
    // Each wait lasts at most a second; a timeout returns no error, so the loop rechecks
    // stopping_.
    detail::SocketWait wait(ex, detail::SocketWait::Clock::now() + kLookForStop);
    if (!wait.use(conn->watched_on(ex))) co_return lost(ErrUnwatchable);
    detail::Failure f = co_await conn->take_notifications(wait, callbacks_.on_payload);
    if (f.err) co_return lost(f.err);
  }
  // Reached only through stop, so on_lost is not called.
  listening_.store(false, std::memory_order_release);
}

}  // namespace db
