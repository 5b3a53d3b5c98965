#pragma once
// The sender: delivers the outbox's rows over SMTP, from inside the server process, as a
// coroutine on one of its event loops (it holds no thread of its own; SMTP transfers run on the
// shared curl::Loop).
//
// Each server process runs one; several processes on one database never send a mail twice: a
// sender claims one due row at a time (FOR UPDATE SKIP LOCKED, then claimed_until in the row, so
// the claim outlives the claiming statement and ends by itself when a process dies holding it).
//
// Outcomes of one attempt:
//   delivered                         sent_at set, body and subject cleared; nothing logged
//   no connection, 4xx, time limit    tried again after first_retry, doubling up to max_retry
//                                     apart; given up once the mail is give_up_after old
//   5xx (but a refused login)         given up at once with the server's reply
//   a mail that cannot be composed    given up at once (bad address, text not UTF-8)
// A failed attempt logs one line (the mail's id and kind, the reason; never the text); the row
// keeps the last reason in last_error. Giving up clears body and subject too.
//
// Without an SMTP URL: in development each mail is written to the process log (with its text,
// links included) and marked sent; in production the sender does nothing and mail waits in the
// outbox until the process runs with a URL.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/error.h"
#include "base/task.h"
#include "mail/message.h"

namespace curl {
class Loop;
}
namespace db {
class Pool;
}

namespace mail {

struct SenderOptions {
  // SMTP_URL: smtp://[user:password@]host[:port] (STARTTLS whenever the server offers it) or
  // smtps://... (TLS from the start). Empty: no SMTP (see above).
  std::string smtp_url;
  // MAIL_FROM: "address" or "Name <address>"; the address is also the envelope sender.
  std::string mail_from;
  // Development mode: without smtp_url, mail goes to the process log.
  bool development = false;
  // A file of trusted CA certificates for the SMTP server's certificate; empty: the system's.
  std::string ca_file;

  // How often the outbox is looked at when nothing was due.
  std::chrono::milliseconds poll_interval{1000};
  // The wait after the first failed attempt; it doubles after each further one, up to max_retry.
  std::chrono::milliseconds first_retry{5000};
  std::chrono::milliseconds max_retry{5 * 60 * 1000};
  // A mail still not delivered this long after it was queued is given up at its next failure.
  std::chrono::milliseconds give_up_after{24 * 60 * 60 * 1000};
  // Bounds of one SMTP transfer.
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds transfer_timeout{60000};
  // How long a claim holds a row. Must exceed connect_timeout + transfer_timeout (checked), so a
  // claim never ends while its sender is still delivering.
  std::chrono::milliseconds claim_for{2 * 60 * 1000};
};

// Counters since start, for metrics.
struct SenderStats {
  uint64_t sent = 0;             // delivered (or, in development without SMTP, logged)
  uint64_t failed_attempts = 0;  // attempts that failed, given up or not
  uint64_t given_up = 0;         // mails given up
  uint64_t restarts = 0;         // times the sender stopped on a failure and was started again
  bool down = false;             // stopped on a failure, waiting to start again
};

class Sender {
 public:
  // A sender over pool, delivering through loop, both of which must outlive it. Fails when
  // mail_from is not a mailbox, smtp_url is neither smtp:// nor smtps://, a duration is not
  // positive, or claim_for is too short.
  static base::Result<std::unique_ptr<Sender>> create(std::shared_ptr<db::Pool> pool, curl::Loop& loop,
                                                      SenderOptions options);

  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Starts delivering: a coroutine on ex (through a strand of it) that claims and delivers due
  // mail until stop(). Does nothing in production without smtp_url. REQUIRES: called once; the
  // sender outlives the executor's event loop or the coroutine's end (see stop).
  void start(boost::asio::any_io_executor ex);

  // Asks the sender to end: no new mail is claimed, the mail being delivered is finished and
  // recorded, then the coroutine ends (so the event loop's run() returns once nothing else is
  // left). Safe from any thread, more than once.
  void stop();

  // Has the sender look at the outbox now instead of at the next poll (e.g. right after the
  // process queued a mail). Safe from any thread.
  void wake();

  // Whether the coroutine has ended (or never started). A sender that fails (an exception out
  // of a delivery round) has not ended: it logs the failure, is down for retry_delay(restarts)
  // and starts again.
  bool finished() const { return !running_.load(std::memory_order_acquire); }

  // Stopped on a failure and waiting to start again (see finished). Safe from any thread.
  bool down() const { return down_.load(std::memory_order_acquire); }

  // The counters; lock-free reads, safe from any thread.
  SenderStats stats() const;

  // The wait before attempt n + 1 after n failed attempts (n >= 1): first_retry doubled n - 1
  // times, at most max_retry.
  static std::chrono::milliseconds retry_delay(const SenderOptions& o, int failed_attempts);

 private:
  struct Claimed;
  enum class Outcome { delivered, retry, give_up };
  struct Attempt {
    Outcome outcome;
    std::string reason;  // empty when delivered
  };

  Sender(std::shared_ptr<db::Pool> pool, curl::Loop& loop, SenderOptions options, Mailbox from);
  base::Task<void> supervise();
  base::Task<void> run();
  base::Task<std::optional<Claimed>> claim();
  base::Task<Attempt> attempt(const Claimed& c);
  base::Task<Attempt> deliver_smtp(std::string to, std::string text);
  Attempt deliver_to_log(const Claimed& c);
  base::Task<void> record(const Claimed& c, const Attempt& a);
  base::Task<void> pause(std::chrono::milliseconds d);

  const std::shared_ptr<db::Pool> pool_;
  curl::Loop& loop_;
  const SenderOptions options_;
  const Mailbox from_;

  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  std::optional<boost::asio::steady_timer> timer_;  // on strand_; the wait between looks
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> woken_{false};
  std::atomic<bool> down_{false};
  bool db_failing_ = false;  // the last look at the outbox failed (logged once)

  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> failed_attempts_{0};
  std::atomic<uint64_t> given_up_{0};
  std::atomic<uint64_t> restarts_{0};
};

}  // namespace mail
