#include "db/pool.h"

#include <libpq-fe.h>

#include <cstdlib>

#include "db/connection.h"

namespace db {

namespace {
const base::Error ErrNoConnections = base::Error::make("db: max_connections must be at least 1");

std::span<const Param> as_span(std::initializer_list<Param> params) {
  return {params.begin(), params.size()};
}
}  // namespace

base::Result<std::shared_ptr<Pool>> Pool::open(std::string url, PoolOptions options) {
  if (options.max_connections == 0) return {nullptr, ErrNoConnections};
  auto params = std::make_unique<detail::ConnectParams>(detail::make_connect_params(
      url, options, std::getenv("PGSSLMODE"), std::getenv("PGCONNECT_TIMEOUT")));
  return {std::make_shared<Pool>(Token{}, std::move(params), options), {}};
}

Pool::Pool(Token, std::unique_ptr<detail::ConnectParams> params, PoolOptions options)
    : params_(std::move(params)), options_(options) {}

Pool::~Pool() = default;

base::Result<std::unique_ptr<detail::Connection>> Pool::acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!idle_.empty()) {
      // Most recently used first: its server process is the warmest.
      std::unique_ptr<detail::Connection> c = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (c->alive()) return {std::move(c), {}};
      c.reset();
      lock.lock();
      --open_;
    }
    if (open_ < options_.max_connections) {
      ++open_;
      lock.unlock();
      connects_.fetch_add(1, std::memory_order_relaxed);
      auto [c, err] = detail::Connection::connect(*params_);
      if (err) {
        lock.lock();
        --open_;
        lock.unlock();
        // A waiter may try its own connection in the freed slot.
        freed_.notify_one();
        return {nullptr, err};
      }
      return {std::move(c), {}};
    }
    ++waiting_;
    freed_.wait(lock);
    --waiting_;
  }
}

void Pool::release(std::unique_ptr<detail::Connection> c, bool reusable) {
  if (reusable && c->reusable()) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(c));
  } else {
    c.reset();
    std::lock_guard lock(mu_);
    --open_;
  }
  freed_.notify_one();
}

Row Pool::query_row(std::string_view sql, std::initializer_list<Param> params) {
  Row row;
  auto [c, err] = acquire();
  if (err) {
    row.err_ = err;
    return row;
  }
  statements_.fetch_add(1, std::memory_order_relaxed);
  detail::Failure fail;
  row.res_ = c->run(sql, as_span(params), fail);
  if (fail.err) {
    row.err_ = fail.err;
    row.server_ = fail.server;
  }
  release(std::move(c), true);
  return row;
}

base::Error Pool::exec(std::string_view sql, std::initializer_list<Param> params) {
  return query_row(sql, params).err();
}

Rows Pool::query(std::string_view sql, std::initializer_list<Param> params) {
  Rows rows;
  auto [c, err] = acquire();
  if (err) {
    rows.err_ = err;
    return rows;
  }
  statements_.fetch_add(1, std::memory_order_relaxed);
  detail::Failure fail;
  if (!c->send_streaming(sql, as_span(params), fail)) {
    rows.err_ = fail.err;
    rows.server_ = fail.server;
    release(std::move(c), true);
    return rows;
  }
  rows.pool_ = shared_from_this();
  rows.conn_ = std::move(c);
  rows.done_ = false;
  rows.fetch();
  // An error before the first row is the query's own error.
  if (!rows.current_ && rows.stream_err_) {
    rows.err_ = std::move(rows.stream_err_);
    rows.stream_err_ = {};
  }
  rows.pending_ = std::move(rows.current_);
  return rows;
}

PoolStats Pool::stats() const {
  PoolStats s;
  {
    std::lock_guard lock(mu_);
    s.open = open_;
    s.idle = static_cast<unsigned>(idle_.size());
    s.waiting = waiting_;
  }
  s.connects = connects_.load(std::memory_order_relaxed);
  s.statements = statements_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace db
