/*
 * Runs the purge as a coroutine on a strand. start creates the strand, a timer bound to it, and
 * spawns run. run deletes batches until one comes back short, fails, or stop is seen, logs the
 * total, then sleeps for options_.every before the next round. stop sets the flag and cancels the
 * timer on the strand, so a pending pause ends at once.
 */
#include "app/event_purge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

namespace app {

void EventPurge::start(boost::asio::any_io_executor ex) {
  strand_.emplace(boost::asio::make_strand(ex));
  timer_.emplace(*strand_);
  boost::asio::co_spawn(*strand_, run(), boost::asio::detached);
}

void EventPurge::stop() {
  stopping_.store(true, std::memory_order_release);
  // The timer is only touched on its strand. Before start there is no strand, and only the flag is
  // set.
  if (strand_) boost::asio::post(*strand_, [this] { timer_->cancel(); });
}

base::Task<void> EventPurge::pause(std::chrono::milliseconds d) {
  timer_->expires_after(d);
  // The cancellation error is ignored: the wait simply ends, and run then checks stopping.
  boost::system::error_code ec;  // cancelled by stop()
  co_await timer_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

base::Task<void> EventPurge::run() {
  while (!stopping_.load(std::memory_order_acquire)) {
    int64_t total = 0;
    for (;;) {
      auto gone = co_await events_.purge(models::kKeepPaymentEvents, options_.batch);
      // A failed batch ends only this round; the next round comes after options_.every.
      if (gone.err) {
        base::log::line("Purging old payment events: " + gone.err.describe());
        break;
      }
      // With a batch of 500, removals of 500, 500 and 120 give a total of 1120 with two pauses in
      // between.
      total += gone.value;
      // A batch that removed fewer rows than its size found nothing more to remove.
      if (gone.value < options_.batch || stopping_.load(std::memory_order_acquire)) break;
      co_await pause(options_.between_batches);
    }
    if (total > 0) base::log::line("Purged " + std::to_string(total) + " payment events and mail records older than 90 days");
    if (stopping_.load(std::memory_order_acquire)) break;
    co_await pause(std::chrono::duration_cast<std::chrono::milliseconds>(options_.every));
  }
}

}  // namespace app
