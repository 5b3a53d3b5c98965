#include "mail/sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"
#include "curl/easy_options.h"
#include "curl/loop.h"
#include "db/pool.h"

namespace mail {

namespace {

using std::chrono::milliseconds;

// The last reason kept in a row and in the log, in bytes.
constexpr size_t kMaxReason = 300;

// One due row, claimed for this sender until claim_for has passed. The oldest first; rows whose
// claim ended (a sender that died) are due again.
constexpr std::string_view kClaimSql = R"(
WITH due AS (
  SELECT id FROM outbox
  WHERE sent_at IS NULL AND gave_up_at IS NULL AND next_attempt_at <= now()
    AND (claimed_until IS NULL OR claimed_until < now())
  ORDER BY next_attempt_at, id
  LIMIT 1
  FOR UPDATE SKIP LOCKED)
UPDATE outbox o SET claimed_until = now() + $1::float8 * interval '1 millisecond'
FROM due WHERE o.id = due.id
RETURNING o.id, o.recipient, o.kind, o.subject, o.body, o.attempts,
          floor(extract(epoch FROM o.created_at))::bigint)";

constexpr std::string_view kSentSql = R"(
UPDATE outbox SET sent_at = now(), body = NULL, claimed_until = NULL, attempts = attempts + 1
WHERE id = $1)";

constexpr std::string_view kGiveUpSql = R"(
UPDATE outbox SET gave_up_at = now(), body = NULL, claimed_until = NULL,
                  attempts = attempts + 1, last_error = $2
WHERE id = $1)";

// Another attempt later, unless the mail is old enough to give up ($4 milliseconds); answers
// whether it was given up.
constexpr std::string_view kRetrySql = R"(
UPDATE outbox SET attempts = attempts + 1, claimed_until = NULL, last_error = $2,
  next_attempt_at = now() + $3::float8 * interval '1 millisecond',
  gave_up_at = CASE WHEN created_at + $4::float8 * interval '1 millisecond' <= now() THEN now() END,
  body = CASE WHEN created_at + $4::float8 * interval '1 millisecond' <= now() THEN NULL ELSE body END,
  subject = CASE WHEN created_at + $4::float8 * interval '1 millisecond' <= now() THEN '' ELSE subject END
WHERE id = $1
RETURNING gave_up_at IS NOT NULL)";

// Replaces control characters (a server's reply, libcurl's message) so that a reason stays one
// line, and bounds it.
std::string one_line(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (out.size() >= kMaxReason) break;
    unsigned char u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string seconds_text(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// What libcurl reads as the message: the composed text, from the start.
struct Upload {
  std::string text;
  size_t offset = 0;
};

size_t read_upload(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t len = std::min(size * n, u->text.size() - u->offset);
  u->text.copy(buf, len, u->offset);
  u->offset += len;
  return len;
}

// Keeps the server's last refusal (a 4xx or 5xx reply line), which says why; the QUIT that
// follows it must not replace it. Only replies (never what is sent, which holds the login and
// the message) are looked at.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type == CURLINFO_HEADER_IN && size > 0 && (data[0] == '4' || data[0] == '5'))
    *static_cast<std::string*>(user) = one_line(std::string_view(data, size));
  return 0;
}

struct EasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The part of an address after "@".
std::string_view domain_of(std::string_view address) { return address.substr(address.find('@') + 1); }



}  // namespace

struct Sender::Claimed {
  int64_t id = 0;
  std::string recipient, kind, subject, body;
  int32_t attempts = 0;  // failed attempts before this one
  int64_t created = 0;   // unix seconds
};

base::Result<std::unique_ptr<Sender>> Sender::create(std::shared_ptr<db::Pool> pool, curl::Loop& loop,
                                                     SenderOptions options) {
  auto fail = [](const std::string& text) {
    return base::Result<std::unique_ptr<Sender>>{{}, base::Error::make("mail sender: " + text)};
  };
  if (!pool) return fail("no database pool");
  const std::string& url = options.smtp_url;
  if (!url.empty() && url.rfind("smtp://", 0) != 0 && url.rfind("smtps://", 0) != 0)
    return fail("SMTP_URL must start with smtp:// or smtps://");
  Mailbox from{"", "noreply@localhost.localdomain"};
  if (!options.mail_from.empty() || !url.empty()) {
    auto [m, err] = parse_mailbox(options.mail_from);
    if (err) return fail("MAIL_FROM is not an address or \"Name <address>\"");
    from = std::move(m);
  }
  for (milliseconds d : {options.poll_interval, options.first_retry, options.max_retry, options.give_up_after,
                         options.connect_timeout, options.transfer_timeout, options.claim_for})
    if (d.count() <= 0) return fail("durations must be positive");
  if (options.claim_for <= options.connect_timeout + options.transfer_timeout)
    return fail("claim_for must exceed connect_timeout + transfer_timeout");
  return {std::unique_ptr<Sender>(new Sender(std::move(pool), loop, std::move(options), std::move(from))), {}};
}

Sender::Sender(std::shared_ptr<db::Pool> pool, curl::Loop& loop, SenderOptions options, Mailbox from)
    : pool_(std::move(pool)), loop_(loop), options_(std::move(options)), from_(std::move(from)) {}

Sender::~Sender() = default;

milliseconds Sender::retry_delay(const SenderOptions& o, int failed_attempts) {
  milliseconds d = o.first_retry;
  for (int i = 1; i < failed_attempts && d < o.max_retry; ++i) d *= 2;
  return std::min(d, o.max_retry);
}

SenderStats Sender::stats() const {
  return {sent_.load(std::memory_order_relaxed), failed_attempts_.load(std::memory_order_relaxed),
          given_up_.load(std::memory_order_relaxed), restarts_.load(std::memory_order_relaxed), down()};
}

void Sender::start(boost::asio::any_io_executor ex) {
  // In production, mail without an SMTP server waits in the outbox.
  if (options_.smtp_url.empty() && !options_.development) return;
  strand_.emplace(boost::asio::make_strand(ex));
  timer_.emplace(*strand_);
  running_.store(true, std::memory_order_release);
  boost::asio::co_spawn(*strand_, supervise(), [this](std::exception_ptr) {
    running_.store(false, std::memory_order_release);
  });
}

base::Task<void> Sender::supervise() {
  while (!stopping_.load(std::memory_order_acquire)) {
    std::string failure;
    try {
      co_await run();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (failure.empty()) break;  // ended by stop()
    // A failure the rounds do not expect: the sender is down (readiness and metrics say so)
    // and starts again after a wait that grows while it keeps failing.
    uint64_t restarts = restarts_.fetch_add(1, std::memory_order_relaxed) + 1;
    milliseconds wait = retry_delay(options_, static_cast<int>(std::min<uint64_t>(restarts, 64)));
    down_.store(true, std::memory_order_release);
    base::log::line("mail: the sender stopped: " + failure + "; starting again in " + seconds_text(wait));
    co_await pause(wait);  // stop() ends the wait
    down_.store(false, std::memory_order_release);
  }
}

void Sender::stop() {
  stopping_.store(true, std::memory_order_release);
  if (strand_) boost::asio::post(*strand_, [this] { timer_->cancel(); });
}

void Sender::wake() {
  woken_.store(true, std::memory_order_release);
  if (strand_) boost::asio::post(*strand_, [this] { timer_->cancel(); });
}

base::Task<void> Sender::pause(milliseconds d) {
  timer_->expires_after(d);
  boost::system::error_code ec;  // cancelled by stop() or wake(): look again at once
  co_await timer_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

base::Task<void> Sender::run() {
  while (!stopping_.load(std::memory_order_acquire)) {
    woken_.store(false, std::memory_order_release);
    std::optional<Claimed> c = co_await claim();
    if (c) {
      Attempt a = co_await attempt(*c);
      co_await record(*c, a);
      continue;
    }
    if (stopping_.load(std::memory_order_acquire) || woken_.load(std::memory_order_acquire)) continue;
    co_await pause(options_.poll_interval);
  }
}

base::Task<std::optional<Sender::Claimed>> Sender::claim() {
  std::string claim_ms = std::to_string(options_.claim_for.count());
  // The parameter lists are made before the co_await: GCC cannot keep an initializer list's
  // array in a coroutine frame.
  std::vector<db::Param> params{claim_ms};
  db::Row row = co_await pool_->query_row(kClaimSql, std::move(params));
  Claimed c;
  base::Error err = row.scan(c.id, c.recipient, c.kind, c.subject, c.body, c.attempts, c.created);
  if (err == db::ErrNoRows) {
    if (db_failing_) base::log::line("mail: the outbox can be read again");
    db_failing_ = false;
    co_return std::nullopt;
  }
  if (err) {
    // Said once, not at every poll while the database is away.
    if (!db_failing_) base::log::line("mail: cannot read the outbox: " + err.text());
    db_failing_ = true;
    co_return std::nullopt;
  }
  if (db_failing_) base::log::line("mail: the outbox can be read again");
  db_failing_ = false;
  co_return c;
}

base::Task<Sender::Attempt> Sender::attempt(const Claimed& c) {
  Message m;
  m.from = from_;
  m.to = c.recipient;
  m.subject = c.subject;
  m.body = c.body;
  m.date = std::chrono::system_clock::from_time_t(static_cast<time_t>(c.created));
  // The same id at every attempt: a receiver can tell a repeat after an unclear end of DATA.
  m.message_id = std::to_string(c.id) + "." + std::to_string(c.created) + "@" + std::string(domain_of(from_.address));
  auto [text, err] = compose(m);
  if (err) co_return Attempt{Outcome::give_up, "cannot be sent: " + err.text()};
  if (options_.smtp_url.empty()) co_return deliver_to_log(c);
  co_return co_await deliver_smtp(c.recipient, std::move(text));
}

Sender::Attempt Sender::deliver_to_log(const Claimed& c) {
  // A log line per line of the mail, each marked with the mail's id, so that the log stays one
  // entry a line.
  const std::string mark = "mail " + std::to_string(c.id) + " | ";
  base::log::line("mail " + std::to_string(c.id) + " to " + c.recipient + " (" + c.kind +
                  "), not sent: no SMTP_URL in development");
  base::log::line(mark + "Subject: " + clean_header_text(c.subject));
  std::string body = normalize_body(c.body);  // control characters gone, CRLF line ends
  for (size_t start = 0; start < body.size();) {
    size_t end = body.find("\r\n", start);
    base::log::line(mark + body.substr(start, end - start));
    start = end + 2;
  }
  return {Outcome::delivered, ""};
}

base::Task<Sender::Attempt> Sender::deliver_smtp(std::string to, std::string text) {
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) co_return Attempt{Outcome::retry, std::string("libcurl: no handle")};
  CURL* e = easy.get();
  Upload upload{std::move(text)};
  std::string mail_from = "<" + from_.address + ">";
  std::unique_ptr<curl_slist, ListCleanup> rcpt(curl_slist_append(nullptr, ("<" + to + ">").c_str()));
  std::string errbuf(CURL_ERROR_SIZE, '\0');  // a std::string: arrays do not live well in coroutine frames
  std::string last_reply;

  curl::EasyOptions set(e);
  set(CURLOPT_URL, options_.smtp_url.c_str())(CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // smtp://: STARTTLS whenever the server offers it; smtps:// is TLS from the start anyway.
  set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  if (!options_.ca_file.empty()) set(CURLOPT_CAINFO, options_.ca_file.c_str());
  set(CURLOPT_MAIL_FROM, mail_from.c_str())(CURLOPT_MAIL_RCPT, rcpt.get());
  set(CURLOPT_UPLOAD, 1L)(CURLOPT_READFUNCTION, read_upload)(CURLOPT_READDATA, &upload);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.transfer_timeout.count()));
  set(CURLOPT_NOSIGNAL, 1L)(CURLOPT_ERRORBUFFER, errbuf.data());
  set(CURLOPT_VERBOSE, 1L);  // feeds on_debug; nothing is printed
  set(CURLOPT_DEBUGFUNCTION, on_debug)(CURLOPT_DEBUGDATA, &last_reply);
  // Not sent: kept for the next round (a libcurl without SMTP or TLS is this host's to fix).
  if (base::Error err = set.error()) co_return Attempt{Outcome::retry, err.text()};

  CURLcode code = co_await loop_.perform(e);
  if (code == CURLE_OK) co_return Attempt{Outcome::delivered, std::string()};

  long reply = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply);
  std::string why = one_line(errbuf[0] ? errbuf.c_str() : curl_easy_strerror(code));
  if (reply >= 400 && reply < 600) {
    std::string reason = "refused: " + (last_reply.empty() ? std::to_string(reply) : last_reply) + " (" + why + ")";
    // A refused login is this server's settings, not the mail: keep the mail until they are fixed.
    bool permanent = reply >= 500 && code != CURLE_LOGIN_DENIED;
    co_return Attempt{permanent ? Outcome::give_up : Outcome::retry, one_line(reason)};
  }
  co_return Attempt{Outcome::retry, one_line("no delivery: " + why)};
}

base::Task<void> Sender::record(const Claimed& c, const Attempt& a) {
  const std::string id = std::to_string(c.id);
  const int failed = c.attempts + 1;
  const milliseconds delay = retry_delay(options_, failed);
  const std::string delay_ms = std::to_string(delay.count());
  const std::string give_up_ms = std::to_string(options_.give_up_after.count());

  // The outcome must reach the row: if it did not, the claim would end and the mail be sent
  // again. The database may be away for a moment; try a few times, well within the claim.
  bool given_up = a.outcome == Outcome::give_up;
  base::Error err;
  for (int tries = 0; tries < 5; ++tries) {
    if (tries > 0) co_await pause(options_.poll_interval);
    if (a.outcome == Outcome::delivered) {
      std::vector<db::Param> params{id};
      err = co_await pool_->exec(kSentSql, std::move(params));
    } else if (a.outcome == Outcome::give_up) {
      std::vector<db::Param> params{id, a.reason};
      err = co_await pool_->exec(kGiveUpSql, std::move(params));
    } else {
      std::vector<db::Param> params{id, a.reason, delay_ms, give_up_ms};
      db::Row row = co_await pool_->query_row(kRetrySql, std::move(params));
      err = row.scan(given_up);
    }
    if (!err) break;
  }
  if (err) base::log::line("mail " + id + " (" + c.kind + "): cannot record the outcome: " + err.text());

  if (a.outcome == Outcome::delivered) {
    sent_.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  failed_attempts_.fetch_add(1, std::memory_order_relaxed);
  if (given_up) given_up_.fetch_add(1, std::memory_order_relaxed);
  base::log::line("mail " + id + " (" + c.kind + "): attempt " + std::to_string(failed) + " failed: " + a.reason +
                  (given_up ? "; given up" : "; next attempt in " + seconds_text(delay)));
}

}  // namespace mail
