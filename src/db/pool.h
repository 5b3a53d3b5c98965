#pragma once
// The PostgreSQL pool over libpq. Opening connects nothing; connections are made on demand,
// bounded in number (waiters queue), and a broken one is replaced on the next operation.
// Parameters travel apart from the statement text ($1, $2, ...), always, as text; every
// statement is prepared once per connection and executed by name afterwards.
//
//   auto [pool, err] = db::Pool::open(url, {});
//   int32_t id = 0;
//   base::Error e = pool->query_row("SELECT id FROM accounts WHERE username = $1", {name}).scan(id);
//   if (e == db::ErrNoRows) ...

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/param.h"
#include "db/row.h"

namespace db {

namespace detail {
class Connection;
struct ConnectParams;
}  // namespace detail

struct PoolOptions {
  // At most this many connections are open at once; further operations wait for one to come
  // back. The main program reads it from DB_MAX_CONNECTIONS; 16 when unset.
  unsigned max_connections = 16;
  // Bound on making one connection (TCP, TLS, authentication), used unless the URL or
  // PGCONNECT_TIMEOUT names one, so that an unreachable host cannot hold a request forever.
  std::chrono::seconds connect_timeout{10};
};

// A snapshot of the pool's counters, for tests and diagnostics.
struct PoolStats {
  unsigned open = 0;       // connections open or being made
  unsigned idle = 0;       // open connections waiting for work
  unsigned waiting = 0;    // operations waiting for a connection
  uint64_t connects = 0;   // connection attempts so far
  uint64_t statements = 0; // statements sent so far
};

class Pool : public std::enable_shared_from_this<Pool> {
  struct Token {};

 public:
  // Makes a pool for the PostgreSQL connection URL (or keyword/value string) url without
  // connecting or checking the address: a wrong address shows up as the error of each
  // operation. Settings that url leaves out come from libpq's PG* environment variables. When
  // neither url nor PGSSLMODE names an sslmode, connections require TLS (sslmode=require).
  // Fails only for unusable options (max_connections 0).
  static base::Result<std::shared_ptr<Pool>> open(std::string url, PoolOptions options = {});

  Pool(Token, std::unique_ptr<detail::ConnectParams> params, PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Single-row query: runs sql with params and gives a row handle that carries the
  // statement's error, if any. Waits for a free connection when all are busy.
  Row query_row(std::string_view sql, std::initializer_list<Param> params = {});

  // Runs sql with params; the count of affected rows is not reported.
  base::Error exec(std::string_view sql, std::initializer_list<Param> params = {});

  // Multi-row query: a cursor over the rows, streamed from the server. The cursor keeps its
  // connection until it is closed or destroyed. Check err() before advancing.
  Rows query(std::string_view sql, std::initializer_list<Param> params = {});

  PoolStats stats() const;

 private:
  friend class Rows;

  // A connection for one operation: an idle one that is still alive, else a new one when the
  // bound allows, else the next one given back.
  base::Result<std::unique_ptr<detail::Connection>> acquire();
  // Gives c back; it is closed instead of kept when it is broken, inside a transaction, or
  // reusable is false.
  void release(std::unique_ptr<detail::Connection> c, bool reusable);

  const std::unique_ptr<detail::ConnectParams> params_;
  const PoolOptions options_;

  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<detail::Connection>> idle_;  // guarded by mu_
  unsigned open_ = 0;                                      // guarded by mu_
  unsigned waiting_ = 0;                                   // guarded by mu_
  std::atomic<uint64_t> connects_{0};
  std::atomic<uint64_t> statements_{0};
};

}  // namespace db
