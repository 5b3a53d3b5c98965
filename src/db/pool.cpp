#include "db/pool.h"

#include <cstdlib>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "db/connection.h"
#include "db/deadline_watch.h"
#include "db/socket_wait.h"

namespace db {

namespace asio = boost::asio;

namespace detail {

// An operation waiting for a free connection. The releasing side (any thread) hands it a
// connection or a slot under the pool's mutex and wakes it on its own executor.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;  // runs until acquire_timeout; cancelled to wake the waiter
  // Guarded by the pool's mutex:
  std::list<std::shared_ptr<Waiter>>::iterator pos;
  bool queued = false;
  std::unique_ptr<Connection> conn;  // a connection handed over
  bool slot = false;                 // a free slot handed over, to connect in
};

// A slot of the pool, with the connection in it once there is one. Destroyed, it gives the
// connection back (kept only when marked so and reusable) or frees the slot.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& o) noexcept
      : pool_(std::exchange(o.pool_, nullptr)), conn_(std::move(o.conn_)), keep_(o.keep_) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      reset();
      pool_ = std::exchange(o.pool_, nullptr);
      conn_ = std::move(o.conn_);
      keep_ = o.keep_;
    }
    return *this;
  }
  ~Lease() { reset(); }

  Connection* conn() const { return conn_.get(); }
  void set(std::unique_ptr<Connection> conn) { conn_ = std::move(conn); }
  // Whether the connection may serve again (it finished its statement cleanly).
  void keep(bool k) { keep_ = k; }

 private:
  void reset() {
    if (!pool_) return;
    Pool* pool = std::exchange(pool_, nullptr);
    if (conn_) {
      pool->give_back(std::move(conn_), keep_);
    } else {
      pool->release_slot();
    }
  }

  Pool* pool_ = nullptr;
  std::unique_ptr<Connection> conn_;
  bool keep_ = false;
};

}  // namespace detail

namespace {

using Leased = base::Result<detail::Lease>;

// How many of the most recently used idle connections acquire looks through for one that is
// registered with the caller's event loop.
constexpr std::ptrdiff_t kAffinityScan = 8;

const base::Error ErrNoConnections = base::Error::make("db: max_connections must be at least 1");
const base::Error ErrNoSocket = base::Error::make("db: the connection's socket cannot be watched");

// Wakes a waiter that was handed something, on its own executor. The caller's reference goes
// with the wake-up: the waiter (and its timer) must never be destroyed on this thread, whose
// caller may outlive the waiter's event loop.
void wake(std::shared_ptr<detail::Waiter> w) {
  const asio::any_io_executor ex = w->timer.get_executor();
  asio::post(ex, [w = std::move(w)] { w->timer.cancel(); });
}

// Throws operation_aborted when the awaiting coroutine was cancelled.
asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

base::Result<std::shared_ptr<Pool>> Pool::open(std::string url, PoolOptions options) {
  if (options.max_connections == 0) return {nullptr, ErrNoConnections};
  auto params = std::make_unique<detail::ConnectParams>(detail::make_connect_params(
      url, options, std::getenv("PGSSLMODE"), std::getenv("PGCONNECT_TIMEOUT")));
  return {std::make_shared<Pool>(Token{}, std::move(params), options), {}};
}

Pool::Pool(Token, std::unique_ptr<detail::ConnectParams> params, PoolOptions options)
    : params_(std::move(params)),
      options_(options),
      deadlines_(options.statement_timeout.count() > 0
                     ? std::make_unique<detail::DeadlineWatch>(options.statement_timeout)
                     : nullptr) {}

Pool::~Pool() = default;

void Pool::give_back(std::unique_ptr<detail::Connection> c, bool keep) {
  if (keep && c->reusable()) {
    std::shared_ptr<detail::Waiter> w;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        c->mark_idle();
        idle_.push_back(std::move(c));
        return;
      }
      w = std::move(waiters_.front());
      waiters_.pop_front();
      w->queued = false;
      w->conn = std::move(c);
    }
    wake(std::move(w));
    return;
  }
  c.reset();
  release_slot();
}

void Pool::release_slot() {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      --open_;
      return;
    }
    w = std::move(waiters_.front());
    waiters_.pop_front();
    w->queued = false;
    w->slot = true;
  }
  wake(std::move(w));
}

void Pool::abandon(const std::shared_ptr<detail::Waiter>& w) {
  std::unique_ptr<detail::Connection> conn;
  bool slot = false;
  {
    std::lock_guard lock(mu_);
    if (w->queued) {
      waiters_.erase(w->pos);
      w->queued = false;
      return;
    }
    conn = std::move(w->conn);
    slot = std::exchange(w->slot, false);
  }
  if (conn) {
    give_back(std::move(conn), true);
  } else if (slot) {
    release_slot();
  }
}

base::Task<base::Result<detail::Lease>> Pool::acquire() {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::unique_lock lock(mu_);
  bool have_slot = false;
  if (!idle_.empty()) {
    // Most recently used first: its server process is the warmest. Among the few most recent,
    // one already registered with this event loop saves registering it here.
    auto pick = std::prev(idle_.end());
    for (auto it = idle_.rbegin(); it != idle_.rend() && it - idle_.rbegin() < kAffinityScan; ++it) {
      if ((*it)->registered_with(ex)) {
        pick = std::prev(it.base());
        break;
      }
    }
    std::unique_ptr<detail::Connection> c = std::move(*pick);
    idle_.erase(pick);
    lock.unlock();
    if (c->alive()) co_return Leased{detail::Lease(this, std::move(c)), {}};
    // Closed by the server while idle: its slot serves a fresh connection.
    c.reset();
    have_slot = true;
  } else if (open_ < options_.max_connections) {
    ++open_;
    have_slot = true;
    lock.unlock();
  }

  if (!have_slot) {
    auto w = std::make_shared<detail::Waiter>(ex);
    w->timer.expires_after(options_.acquire_timeout);
    waiters_.push_back(w);
    w->pos = std::prev(waiters_.end());
    w->queued = true;
    lock.unlock();
    // Whatever ends the wait (a hand-over, the time limit, cancellation, the loop going
    // away), the waiter leaves the queue and nothing handed to it is lost.
    struct Guard {
      Pool* pool;
      std::shared_ptr<detail::Waiter> w;
      ~Guard() { pool->abandon(w); }
    } guard{this, w};
    const auto started = std::chrono::steady_clock::now();
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    lock.lock();
    ++waits_;
    wait_time_ += waited;
    if (w->queued) {
      waiters_.erase(w->pos);
      w->queued = false;
      ++acquire_timeouts_;
      lock.unlock();
      co_await throw_if_cancelled();
      co_return Leased{{}, ErrPoolTimeout};
    }
    detail::Lease lease(this, std::move(w->conn));
    w->slot = false;
    lock.unlock();
    co_await throw_if_cancelled();
    if (lease.conn()) co_return Leased{std::move(lease), {}};
    // A slot came free: connect in it, below.
    co_return co_await connect_in(std::move(lease));
  }
  co_return co_await connect_in(detail::Lease(this, nullptr));
}

base::Task<base::Result<detail::Lease>> Pool::connect_in(detail::Lease lease) {
  connects_.fetch_add(1, std::memory_order_relaxed);
  auto [c, err] = co_await detail::Connection::connect(*params_);
  if (err) co_return Leased{{}, err};  // the lease frees the slot
  lease.set(std::move(c));
  co_return Leased{std::move(lease), {}};
}

std::chrono::steady_clock::time_point Pool::statement_deadline() const {
  return options_.statement_timeout.count() > 0 ? detail::SocketWait::Clock::now() + options_.statement_timeout
                                                : detail::SocketWait::Clock::time_point::max();
}

void Pool::end_statement(detail::Lease& lease, bool timed_out) {
  if (timed_out) {
    // The connection is in an unknown state: it is dropped with the lease.
    std::lock_guard lock(mu_);
    ++statement_timeouts_;
  } else {
    lease.keep(true);  // still dropped unless the connection is reusable
  }
}

base::Task<detail::Answer> Pool::run(std::string_view sql, const std::vector<Param>& params,
                                     bool row_by_row, size_t max_rows, ServerError& server,
                                     base::Error& err) {
  detail::Answer answer;
  detail::EncodedParams encoded;
  if (base::Error e = detail::encode(params, encoded)) {
    err = e;
    co_return answer;
  }
  auto [lease, acquire_err] = co_await acquire();
  if (acquire_err) {
    err = acquire_err;
    co_return answer;
  }
  // Declared after the lease, so the socket is let go before the connection goes back.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  detail::SocketWait wait(ex, statement_deadline(), deadlines_.get());
  if (!wait.use(lease.conn()->watched_on(ex))) {
    err = ErrNoSocket;
    co_return answer;
  }
  statements_.fetch_add(1, std::memory_order_relaxed);
  detail::Failure f = co_await lease.conn()->run(
      wait, detail::Statement{sql, &encoded, options_.prepared, row_by_row, max_rows}, answer);
  end_statement(lease, f.err == ErrStatementTimeout);
  err = std::move(f.err);
  server = std::move(f.server);
  co_return answer;
}

base::Task<Row> Pool::query_row(std::string_view sql, std::vector<Param> params) {
  auto self = shared_from_this();
  Row row;
  detail::Answer answer = co_await run(sql, params, false, 0, row.server_, row.err_);
  row.res_ = std::move(answer.result);
  co_return row;
}

base::Task<base::Error> Pool::exec(std::string_view sql, std::vector<Param> params) {
  auto self = shared_from_this();
  ServerError server;
  base::Error err;
  co_await run(sql, params, false, 0, server, err);
  co_return err;
}

base::Task<Rows> Pool::query(std::string_view sql, std::vector<Param> params, size_t max_rows) {
  auto self = shared_from_this();
  Rows rows;
  detail::Answer answer = co_await run(sql, params, true, max_rows, rows.server_, rows.err_);
  rows.rows_ = std::move(answer.rows);
  co_return rows;
}

base::Task<std::vector<Rows>> Pool::query_pipelined(std::vector<Query> queries) {
  auto self = shared_from_this();
  const size_t n = queries.size();
  std::vector<Rows> out(n);
  if (n == 0) co_return out;
  std::vector<detail::EncodedParams> encoded(n);
  std::vector<detail::Statement> statements(n);
  std::vector<detail::Failure> fails(n);
  std::vector<detail::Answer> answers(n);
  for (size_t i = 0; i < n; ++i) {
    fails[i].err = detail::encode(queries[i].params, encoded[i]);
    statements[i] = detail::Statement{queries[i].sql, &encoded[i], options_.prepared, false, 0};
  }
  auto fail_all = [&](const base::Error& err) {
    for (size_t i = 0; i < n; ++i) {
      if (!out[i].err_) out[i].err_ = fails[i].err ? fails[i].err : err;
    }
  };
  auto [lease, acquire_err] = co_await acquire();
  if (acquire_err) {
    fail_all(acquire_err);
    co_return out;
  }
  // Declared after the lease, so the socket is let go before the connection goes back.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  detail::SocketWait wait(ex, statement_deadline(), deadlines_.get());
  if (!wait.use(lease.conn()->watched_on(ex))) {
    fail_all(ErrNoSocket);
    co_return out;
  }
  statements_.fetch_add(n, std::memory_order_relaxed);
  co_await lease.conn()->run_pipelined(wait, statements, answers, fails);
  bool timed_out = false;
  for (size_t i = 0; i < n; ++i) {
    Rows& rows = out[i];
    timed_out = timed_out || fails[i].err == ErrStatementTimeout;
    rows.err_ = std::move(fails[i].err);
    rows.server_ = std::move(fails[i].server);
    rows.whole_ = std::move(answers[i].result);
    if (!rows.err_ && rows.size() > queries[i].max_rows) {
      rows.err_ = ErrTooManyRows;
      rows.whole_.reset();
    }
  }
  end_statement(lease, timed_out);
  co_return out;
}

PoolStats Pool::stats() const {
  PoolStats s;
  {
    std::lock_guard lock(mu_);
    s.open = open_;
    s.idle = static_cast<unsigned>(idle_.size());
    s.in_use = open_ - s.idle;
    s.waiting = static_cast<unsigned>(waiters_.size());
    s.waits = waits_;
    s.wait_time = wait_time_;
    s.acquire_timeouts = acquire_timeouts_;
    s.statement_timeouts = statement_timeouts_;
  }
  s.connects = connects_.load(std::memory_order_relaxed);
  s.statements = statements_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace db
