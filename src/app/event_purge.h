#pragma once
// The purge of kept payment events (and of the record of mails sent about payments) older than
// models::kKeepPaymentEvents: at start-up and then every hour, in batches of a bounded size with
// a pause between them, so that no statement holds many rows or runs long.

#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/task.h"
#include "models/payment_events.h"

namespace app {

struct EventPurgeOptions {
  int32_t batch = 500;
  std::chrono::milliseconds between_batches{200};
  std::chrono::seconds every{3600};
};

class EventPurge {
 public:
  EventPurge(const models::PaymentEvents& events, EventPurgeOptions options = {})
      : events_(events), options_(options) {}
  EventPurge(const EventPurge&) = delete;
  EventPurge& operator=(const EventPurge&) = delete;

  // Starts the purge as a coroutine on ex. REQUIRES: called once; this outlives the coroutine.
  void start(boost::asio::any_io_executor ex);
  // Ends the coroutine at its next pause (a batch under way is finished). Safe from any thread.
  void stop();

 private:
  base::Task<void> run();
  base::Task<void> pause(std::chrono::milliseconds d);

  const models::PaymentEvents& events_;
  EventPurgeOptions options_;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  std::optional<boost::asio::steady_timer> timer_;
  std::atomic<bool> stopping_{false};
};

}  // namespace app
