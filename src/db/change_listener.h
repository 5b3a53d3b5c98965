#pragma once
// Hears what PostgreSQL announces on one channel (LISTEN), on a connection of its own beside
// the pool, and hands each payload on. When the connection breaks it says so, connects again
// (after a pause that grows from a quarter of a second to five seconds while it keeps failing)
// and says when it listens again; nothing announced meanwhile is heard, which is why the
// listener's user must treat "lost" as "anything may have changed".
//
//   db::ChangeListener listener(url, options, "member_changed", {
//       .on_listening = [&] { cache.set_listening(true); },
//       .on_lost = [&] { cache.set_listening(false); },
//       .on_payload = [&](std::string_view p) { cache.forget_announced(p); }});
//   listener.start(executor);
//
// The callbacks run on the listener's strand, one at a time, and must not wait.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/task.h"
#include "db/pool.h"

namespace db {

namespace detail {
struct ConnectParams;
}

struct ChangeListenerCallbacks {
  std::function<void()> on_listening;                // LISTEN took effect
  std::function<void()> on_lost;                     // the connection broke or could not be made
  std::function<void(std::string_view)> on_payload;  // one announcement
};

class ChangeListener {
 public:
  // channel: a plain SQL identifier (letters, digits, underscores). Connects as the pool does
  // with url and options (its connect timeout and the PGSSLMODE/PGCONNECT_TIMEOUT of now).
  ChangeListener(const std::string& url, const PoolOptions& options, std::string channel,
                 ChangeListenerCallbacks callbacks);
  ~ChangeListener();
  ChangeListener(const ChangeListener&) = delete;
  ChangeListener& operator=(const ChangeListener&) = delete;

  // Starts listening as a coroutine on ex. REQUIRES: called once; this outlives the coroutine.
  void start(boost::asio::any_io_executor ex);
  // Ends the coroutine within a second. Safe from any thread.
  void stop();
  // Whether announcements are heard now.
  bool listening() const { return listening_.load(std::memory_order_acquire); }

 private:
  base::Task<void> run();
  // One connection's life: connects, listens and hands payloads on until it breaks or stop().
  base::Task<void> listen_once();
  base::Task<void> pause(std::chrono::milliseconds d);

  std::unique_ptr<detail::ConnectParams> params_;
  std::string channel_;
  ChangeListenerCallbacks callbacks_;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  std::optional<boost::asio::steady_timer> timer_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listening_{false};
};

}  // namespace db
