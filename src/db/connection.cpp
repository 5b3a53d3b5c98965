#include "db/connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace db::detail {

namespace {

// Statements prepared per connection; beyond this, a statement runs unnamed so that a caller
// issuing ever new statement texts cannot grow the server's memory without bound.
constexpr size_t kMaxPrepared = 128;

// The session settings that make the text of every value predictable (ISO dates in UTC), and
// plans made once per prepared statement. Every statement here finds rows by key, where the
// generic plan is the custom one; left to choose, PostgreSQL plans the signed-in member's
// statement afresh on every run, which costs it several times the run itself.
constexpr const char* kSessionSetup =
    "SET DateStyle = 'ISO, YMD'; SET TimeZone = 'UTC'; SET plan_cache_mode = force_generic_plan";

const base::Error ErrNulInParameter =
    base::Error::make("db: a parameter holds a NUL byte, which PostgreSQL text cannot carry");

const base::Error ErrConnectTimeout =
    base::Error::make("db: no connection to the server within the connect timeout");
const base::Error ErrConnectionLost = base::Error::make("db: the connection to the server broke");
const base::Error ErrPipelineAborted =
    base::Error::make("db: not run, since an earlier statement of its pipeline failed");
const base::Error ErrPipelineConfused =
    base::Error::make("db: unexpected result order from the server in pipeline mode");

// Notices (e.g. from a migration's IF NOT EXISTS) would otherwise go to standard error
// unprefixed, outside the process log.
void ignore_notice(void*, const char*) {}

// The connect timeout libpq was given (URL, environment or the pool's default): at least two
// seconds as libpq itself rounds it, none when unset or not positive.
SocketWait::Clock::time_point connect_deadline(PGconn* conn) {
  long seconds = 0;
  if (PQconninfoOption* opts = PQconninfo(conn)) {
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
      if (o->val && std::string_view(o->keyword) == "connect_timeout") {
        seconds = std::strtol(o->val, nullptr, 10);
      }
    }
    PQconninfoFree(opts);
  }
  if (seconds <= 0) return SocketWait::Clock::time_point::max();
  return SocketWait::Clock::now() + std::chrono::seconds(std::max(seconds, 2L));
}

}  // namespace

base::Error encode(std::span<const Param> params, EncodedParams& out) {
  size_t total = 0;
  for (const Param& p : params) {
    if (p.text().find('\0') != std::string_view::npos) return ErrNulInParameter;
    total += p.text().size() + 1;
  }
  out.buffer.reserve(total);
  std::vector<size_t> offsets;
  offsets.reserve(params.size());
  for (const Param& p : params) {
    offsets.push_back(out.buffer.size());
    out.buffer.append(p.text());
    out.buffer.push_back('\0');
  }
  out.values.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    out.values.push_back(params[i].is_null() ? nullptr : out.buffer.data() + offsets[i]);
  }
  return {};
}

void ResultDeleter::operator()(pg_result* r) const { PQclear(r); }

std::string one_line(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  bool line_start = false;
  for (char c : message) {
    if (c == '\n' || c == '\r') {
      line_start = true;
      continue;
    }
    if (line_start) {
      if (c == ' ' || c == '\t') continue;  // libpq indents its hint lines
      if (!out.empty()) out.push_back(' ');
      line_start = false;
    }
    out.push_back(c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

ConnectParams make_connect_params(const std::string& url, const PoolOptions& options,
                                  const char* env_sslmode, const char* env_connect_timeout) {
  bool url_sslmode = false;
  bool url_timeout = false;
  char* parse_error = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(url.c_str(), &parse_error)) {
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
      if (!o->val) continue;
      std::string_view k = o->keyword;
      if (k == "sslmode") url_sslmode = true;
      if (k == "connect_timeout") url_timeout = true;
    }
    PQconninfoFree(opts);
  }
  // An unparsable URL gets no defaults; connecting reports libpq's parse error.
  if (parse_error) PQfreemem(parse_error);

  ConnectParams p;
  auto add = [&p](std::string k, std::string v) {
    p.keys.push_back(std::move(k));
    p.values.push_back(std::move(v));
  };
  add("fallback_application_name", "members");
  if (!url_sslmode && !env_sslmode) add("sslmode", "require");
  if (!url_timeout && !env_connect_timeout && options.connect_timeout.count() > 0) {
    add("connect_timeout", std::to_string(options.connect_timeout.count()));
  }
  // A host that vanished (no reset, no answer) is noticed within about two minutes instead of
  // the system's default of hours; a URL naming these settings overrides them.
  add("keepalives_idle", "60");
  add("keepalives_interval", "10");
  add("keepalives_count", "6");
  add("dbname", url);
  add("client_encoding", "UTF8");
  return p;
}

base::Task<base::Result<std::unique_ptr<Connection>>> Connection::connect(
    const ConnectParams& params) {
  using Outcome = SocketWait::Outcome;
  using Made = base::Result<std::unique_ptr<Connection>>;
  std::vector<const char*> keys, values;
  for (size_t i = 0; i < params.keys.size(); ++i) {
    keys.push_back(params.keys[i].c_str());
    values.push_back(params.values[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), /*expand_dbname=*/1);
  if (!raw) co_return Made{nullptr, base::Error::make("db: out of memory while connecting")};
  std::unique_ptr<Connection> c(new Connection(raw));
  auto failed = [raw] {
    std::string message = one_line(PQerrorMessage(raw));
    if (message.empty()) message = "db: connection failed";
    return base::Error::make(std::move(message));
  };
  if (PQstatus(raw) == CONNECTION_BAD) co_return Made{nullptr, failed()};
  PQsetNoticeProcessor(raw, ignore_notice, nullptr);

  SocketWait wait(co_await boost::asio::this_coro::executor, connect_deadline(raw));
  // Before the first poll, libpq waits to write (the connection under way).
  PostgresPollingStatusType step = PGRES_POLLING_WRITING;
  while (step != PGRES_POLLING_OK) {
    if (step == PGRES_POLLING_FAILED) co_return Made{nullptr, failed()};
    // libpq may have moved to another socket (the next address, TLS refused): watch the
    // current one afresh every time.
    if (!wait.watch(PQsocket(raw))) co_return Made{nullptr, failed()};
    Outcome o = step == PGRES_POLLING_READING ? co_await wait.readable(raw)
                                              : co_await wait.writable();
    if (o == Outcome::TimedOut) co_return Made{nullptr, ErrConnectTimeout};
    if (o == Outcome::Failed) co_return Made{nullptr, failed()};
    step = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 1) != 0) co_return Made{nullptr, failed()};
  if (!wait.watch(PQsocket(raw))) co_return Made{nullptr, failed()};
  if (!PQsendQuery(raw, kSessionSetup)) co_return Made{nullptr, failed()};
  Answer setup;
  Failure f = co_await c->flush(wait);
  if (!f.err) f = co_await c->collect(wait, false, 0, setup);
  if (f.err == ErrStatementTimeout) co_return Made{nullptr, ErrConnectTimeout};
  if (f.err) co_return Made{nullptr, f.err};
  co_return Made{std::move(c), {}};
}

Connection::~Connection() {
  watch_.reset();  // before libpq closes the socket
  PQfinish(conn_);
}

int Connection::socket() const { return PQsocket(conn_); }

boost::asio::posix::stream_descriptor* Connection::watched_on(
    const boost::asio::any_io_executor& ex) {
  return watch_.on(ex, PQsocket(conn_));
}

bool Connection::registered_with(const boost::asio::any_io_executor& ex) const {
  return watch_.registered_with(ex);
}

bool Connection::reusable() const {
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE &&
         PQpipelineStatus(conn_) == PQ_PIPELINE_OFF && !PQisBusy(conn_);
}

void Connection::mark_idle() { idle_since_ = std::chrono::steady_clock::now(); }

bool Connection::alive() {
  // Just given back (the common case under load): its last answer came a moment ago.
  if (std::chrono::steady_clock::now() - idle_since_ < std::chrono::milliseconds(1)) {
    return PQstatus(conn_) == CONNECTION_OK;
  }
  // A server that ended the session (restart, administrator command) has sent its goodbye
  // and closed the socket; reading shows that without sending anything. A few rounds, since
  // the message and the end of the stream may arrive in separate reads.
  for (int round = 0; round < 4; ++round) {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    int n = poll(&p, 1, 0);
    if (n <= 0) return true;  // nothing waiting (or EINTR): the link is up
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    if (!PQconsumeInput(conn_)) return false;
    while (PGnotify* note = PQnotifies(conn_)) PQfreemem(note);
  }
  return PQstatus(conn_) == CONNECTION_OK;
}

base::Task<Failure> Connection::take_notifications(SocketWait& wait,
                                                   const std::function<void(std::string_view)>& take) {
  for (;;) {
    if (!PQconsumeInput(conn_)) co_return failure_of(nullptr);
    bool taken = false;
    while (PGnotify* note = PQnotifies(conn_)) {
      std::string_view payload = note->extra ? note->extra : "";
      take(payload);
      PQfreemem(note);
      taken = true;
    }
    if (taken) co_return Failure{};
    if (PQstatus(conn_) != CONNECTION_OK) co_return failure_of(nullptr);
    SocketWait::Outcome o = co_await wait.readable(conn_);
    if (o == SocketWait::Outcome::TimedOut) co_return Failure{};
    if (o == SocketWait::Outcome::Failed) co_return Failure{ErrConnectionLost, {}};
  }
}

base::Task<Failure> Connection::flush(SocketWait& wait) {
  for (;;) {
    const int left = PQflush(conn_);
    if (left == 0) co_return Failure{};
    if (left < 0) co_return failure_of(nullptr);
    // Take in what the server sends meanwhile, lest both sides wait on full buffers.
    if (!PQconsumeInput(conn_)) co_return failure_of(nullptr);
    SocketWait::Outcome o = co_await wait.writable();
    if (o == SocketWait::Outcome::TimedOut) co_return Failure{ErrStatementTimeout, {}};
    if (o == SocketWait::Outcome::Failed) co_return Failure{ErrConnectionLost, {}};
  }
}

base::Task<void> Connection::look_early() {
  // Most statements are answered later than this; looking is worth its read only where the
  // answer was there often enough lately (a busy event loop), and is tried anew now and then.
  ++statements_run_;
  if (early_hits_ < kEarlyWorth && statements_run_ % kEarlyProbe != 0) co_return;
  // The loop's other ready work runs first, while the server answers.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                             boost::asio::use_awaitable);
  const bool there = PQconsumeInput(conn_) && !PQisBusy(conn_);
  early_hits_ = early_hits_ - early_hits_ / 8 + (there ? 32 : 0);
}

base::Task<Failure> Connection::collect(SocketWait& wait, bool row_by_row, size_t max_rows,
                                        Answer& out) {
  Failure fail;
  for (;;) {
    while (PQisBusy(conn_)) {
      SocketWait::Outcome o = co_await wait.readable(conn_);
      if (o == SocketWait::Outcome::TimedOut) co_return Failure{ErrStatementTimeout, {}};
      if (o == SocketWait::Outcome::Failed) co_return Failure{ErrConnectionLost, {}};
      if (!PQconsumeInput(conn_)) {
        // The link broke: the server's own word about why, when it sent one, is the failure.
        out = Answer{};
        co_return fail.err ? fail : failure_of(nullptr);
      }
    }
    ResultPtr r(PQgetResult(conn_));
    if (!r) break;
    switch (PQresultStatus(r.get())) {
      case PGRES_SINGLE_TUPLE:
        if (fail.err) break;
        if (out.rows.size() >= max_rows) {
          // The rest is not read: the connection is mid-statement and will be dropped.
          out = Answer{};
          co_return Failure{ErrTooManyRows, {}};
        }
        out.rows.push_back(std::move(r));
        break;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        // Row by row, this is the empty result that ends the rows.
        if (!row_by_row) out.result = std::move(r);
        break;
      case PGRES_PIPELINE_ABORTED:
        if (!fail.err) fail = Failure{ErrPipelineAborted, {}};
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        out = Answer{};
        co_return Failure{base::Error::make("db: COPY is not supported by the pool"), {}};
      default:
        // An error (possibly after some rows): the first one is the statement's; the results
        // up to the end are still read so that the connection can serve again.
        if (!fail.err) fail = failure_of(r.get());
        break;
    }
  }
  if (fail.err) out = Answer{};
  co_return fail;
}

base::Task<Failure> Connection::prepare(SocketWait& wait, std::string_view sql,
                                        std::string& name) {
  if (auto it = prepared_.find(sql); it != prepared_.end()) {
    name = it->second;
    co_return Failure{};
  }
  if (prepared_.size() >= kMaxPrepared) {
    name.clear();
    co_return Failure{};
  }
  std::string fresh = "s";
  fresh += std::to_string(prepared_.size() + 1);
  std::string text(sql);
  // No parameter types: the server infers each from the statement.
  if (!PQsendPrepare(conn_, fresh.c_str(), text.c_str(), 0, nullptr)) {
    co_return failure_of(nullptr);
  }
  Failure f = co_await flush(wait);
  if (f.err) co_return f;
  Answer answer;
  f = co_await collect(wait, false, 0, answer);
  if (f.err) co_return f;
  if (!answer.result || PQresultStatus(answer.result.get()) != PGRES_COMMAND_OK) {
    co_return failure_of(answer.result.get());
  }
  prepared_.emplace(std::move(text), fresh);
  name = std::move(fresh);
  co_return Failure{};
}

base::Task<Failure> Connection::run(SocketWait& wait, const Statement& st, Answer& out) {
  std::string name;
  if (st.prepared) {
    Failure f = co_await prepare(wait, st.sql, name);
    if (f.err) co_return f;
  }
  const int n = static_cast<int>(st.params->values.size());
  const char* const* values = st.params->values.data();
  const int sent = name.empty()
                       ? PQsendQueryParams(conn_, std::string(st.sql).c_str(), n, nullptr,
                                           values, nullptr, nullptr, 0)
                       : PQsendQueryPrepared(conn_, name.c_str(), n, values, nullptr, nullptr, 0);
  if (!sent) co_return failure_of(nullptr);
  if (st.row_by_row && !PQsetSingleRowMode(conn_)) co_return failure_of(nullptr);
  Failure f = co_await flush(wait);
  if (f.err) co_return f;
  co_await look_early();
  co_return co_await collect(wait, st.row_by_row, st.max_rows, out);
}

bool Connection::fatal(const Failure& f) const {
  return f.err == ErrStatementTimeout || f.err == ErrConnectionLost ||
         PQstatus(conn_) != CONNECTION_OK;
}

base::Task<Failure> Connection::read_sync(SocketWait& wait) {
  while (PQisBusy(conn_)) {
    SocketWait::Outcome o = co_await wait.readable(conn_);
    if (o == SocketWait::Outcome::TimedOut) co_return Failure{ErrStatementTimeout, {}};
    if (o == SocketWait::Outcome::Failed) co_return Failure{ErrConnectionLost, {}};
    if (!PQconsumeInput(conn_)) co_return failure_of(nullptr);
  }
  ResultPtr r(PQgetResult(conn_));
  if (r && PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) co_return Failure{};
  if (PQstatus(conn_) != CONNECTION_OK) co_return failure_of(nullptr);
  co_return Failure{ErrPipelineConfused, {}};
}

base::Task<void> Connection::run_pipelined(SocketWait& wait, std::span<const Statement> sts,
                                           std::span<Answer> out, std::span<Failure> fails) {
  const size_t n = sts.size();
  // Fails every statement from `from` on that has no failure yet.
  auto fail_rest = [&](size_t from, const Failure& f) {
    for (size_t i = from; i < n; ++i) {
      if (!fails[i].err) {
        fails[i] = f;
        out[i] = Answer{};
      }
    }
  };
  // Statements are prepared first, one round trip each, on their first use here only.
  std::vector<std::string> names(n);
  for (size_t i = 0; i < n; ++i) {
    if (fails[i].err || !sts[i].prepared) continue;
    Failure f = co_await prepare(wait, sts[i].sql, names[i]);
    if (!f.err) continue;
    if (fatal(f)) co_return fail_rest(0, f);
    fails[i] = std::move(f);  // refused by the server (e.g. a syntax error): this one only
  }
  if (!PQenterPipelineMode(conn_)) co_return fail_rest(0, failure_of(nullptr));
  std::vector<bool> sent(n, false);
  for (size_t i = 0; i < n; ++i) {
    if (fails[i].err) continue;
    const Statement& st = sts[i];
    const int count = static_cast<int>(st.params->values.size());
    const char* const* values = st.params->values.data();
    const int ok = names[i].empty()
                       ? PQsendQueryParams(conn_, std::string(st.sql).c_str(), count, nullptr,
                                           values, nullptr, nullptr, 0)
                       : PQsendQueryPrepared(conn_, names[i].c_str(), count, values, nullptr,
                                             nullptr, 0);
    // The sync ends the statement's implicit transaction: a failure does not reach the next.
    if (!ok || !PQpipelineSync(conn_)) co_return fail_rest(0, failure_of(nullptr));
    sent[i] = true;
  }
  Failure f = co_await flush(wait);
  if (f.err) co_return fail_rest(0, f);
  for (size_t i = 0; i < n; ++i) {
    if (!sent[i]) continue;
    f = co_await collect(wait, false, 0, out[i]);
    if (f.err && fatal(f)) co_return fail_rest(i, f);
    fails[i] = std::move(f);
    f = co_await read_sync(wait);
    if (f.err) co_return fail_rest(i + 1, f);
  }
  // Should leaving fail, every statement still has its answer; the connection, left in
  // pipeline mode, is not reused (see reusable).
  PQexitPipelineMode(conn_);
}

Failure Connection::failure_of(const pg_result* res) const {
  Failure f;
  std::string text;
  if (res) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* constraint = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
    if (primary && state) {
      // Reported by the server: its message after our fixed prefix.
      text = std::string("pq: ") + primary;
      f.server.sqlstate = state;
      if (constraint) f.server.constraint = constraint;
    } else {
      text = one_line(PQresultErrorMessage(res));
    }
  }
  if (text.empty()) text = one_line(PQerrorMessage(conn_));
  if (text.empty()) text = "db: unexpected result from the server";
  f.err = base::Error::make(std::move(text));
  return f;
}

}  // namespace db::detail
