#pragma once
// The PostgreSQL pool over libpq, without blocking: every operation is a coroutine that
// suspends (on the awaiting coroutine's own executor) while it waits for a free connection, for
// connecting, or for the server's answer, so the thread serves other work meanwhile.
//
// Opening connects nothing; connections are made on demand, bounded in number (waiters queue,
// first come first served, for at most acquire_timeout), and a broken one is replaced on the
// next operation. Parameters travel apart from the statement text ($1, $2, ...), always, as
// text; with `prepared`, every statement is prepared once per connection and executed by name
// afterwards.
//
//   auto [pool, err] = db::Pool::open(url, {});
//   int32_t id = 0;
//   db::Row row = co_await pool->query_row("SELECT id FROM accounts WHERE username = $1",
//                                          db::args(name));
//   base::Error e = row.scan(id);
//   if (e == db::ErrNoRows) ...
//
// The pool may be shared by coroutines on many threads. Each awaiting coroutine's executor must
// not run two of its handlers at once (an io_context run by one thread, or a strand). The
// statement text and the characters parameters view must outlive the co_await of the operation.
// A coroutine cancelled (terminal) while its operation waits gets
// system_error(operation_aborted) at that co_await; a connection it held mid-statement is
// closed and its slot freed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "db/param.h"
#include "db/row.h"

namespace db {

namespace detail {
class Connection;
class DeadlineWatch;
class Lease;
struct Answer;
struct ConnectParams;
struct Waiter;
}  // namespace detail

struct PoolOptions {
  // At most this many connections are open at once; further operations wait for one to come
  // back. The main program reads it from DB_MAX_CONNECTIONS; 16 when unset.
  unsigned max_connections = 16;
  // Bound on making one connection (TCP, TLS, authentication, session set-up), used unless the
  // URL or PGCONNECT_TIMEOUT names one, so that an unreachable host cannot hold an operation
  // forever. As with libpq, a positive value under two seconds counts as two.
  std::chrono::seconds connect_timeout{10};
  // Longest wait for a free connection; past it the operation fails with ErrPoolTimeout.
  std::chrono::milliseconds acquire_timeout{10000};
  // Longest wait for one statement's answer; past it the connection is dropped (its slot
  // freed) and the statement fails with ErrStatementTimeout. Zero: no bound.
  std::chrono::milliseconds statement_timeout{30000};
  // Named prepared statements (true) or unnamed ones, for transaction poolers such as PgBouncer
  // in transaction mode (DB_PREPARED=off in the main program).
  bool prepared = true;
};

// One statement of a batch sent with Pool::query_pipelined. The statement text and the
// characters the parameters view must outlive the co_await of the batch.
struct Query {
  std::string_view sql;
  std::vector<Param> params;
  size_t max_rows = 10000;  // more rows fail this statement with ErrTooManyRows
};

// A snapshot of the pool's counters, for tests, diagnostics and metrics.
struct PoolStats {
  unsigned open = 0;        // connections open or being made
  unsigned idle = 0;        // open connections waiting for work
  unsigned in_use = 0;      // connections lent to operations (or being made for one)
  unsigned waiting = 0;     // operations waiting for a free connection
  uint64_t connects = 0;    // connection attempts so far
  uint64_t statements = 0;  // statements sent so far
  uint64_t waits = 0;       // operations that had to wait for a free connection
  std::chrono::microseconds wait_time{0};  // their total time spent waiting
  uint64_t acquire_timeouts = 0;    // operations that failed with ErrPoolTimeout
  uint64_t statement_timeouts = 0;  // statements that failed with ErrStatementTimeout
};

// No connection came free within acquire_timeout.
extern const base::Error ErrPoolTimeout;
// The server did not answer a statement within statement_timeout; its connection was dropped.
extern const base::Error ErrStatementTimeout;
// A multi-row query gave more rows than its max_rows.
extern const base::Error ErrTooManyRows;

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
  // statement's error, if any (ErrPoolTimeout, ErrStatementTimeout, the connection's or the
  // server's). The whole result is read; rows past the first are ignored.
  base::Task<Row> query_row(std::string_view sql, std::vector<Param> params = {});

  // Runs sql with params; the count of affected rows is not reported.
  base::Task<base::Error> exec(std::string_view sql, std::vector<Param> params = {});

  // Multi-row query: all rows of the statement, read completely before it returns, with no
  // connection held afterwards. A statement that fails part-way (an error from the server, a
  // connection that breaks) gives its error and no rows, never a shorter list; more than
  // max_rows rows give ErrTooManyRows.
  base::Task<Rows> query(std::string_view sql, std::vector<Param> params = {},
                         size_t max_rows = 10000);

  // Several independent statements in one round trip: sent together on one connection
  // (libpq's pipeline mode) and answered in one go, where one query, query_row or exec after
  // another waits for each answer in turn. Gives one Rows per query, in the same order.
  //
  // Each statement runs as if sent alone: in order, each in its own implicit transaction
  // (committed when it ends), so a statement the server refuses (or one with too many rows,
  // or a parameter holding a NUL byte) fails alone, with its own error and server error, and
  // the others still run and give their rows. What has no answer for any of them fails every
  // one with the same error: no connection within acquire_timeout (ErrPoolTimeout), a broken
  // connection (statements answered before it broke keep their answers), or the statement
  // timeout, which bounds the whole batch, from the moment it is sent, as it bounds one
  // statement (ErrStatementTimeout).
  //
  // Each statement's whole result is read at once, not row by row: give one that may find
  // many rows a LIMIT; beyond its max_rows it fails with ErrTooManyRows. A single-row read is
  // rows.next() then rows.scan(...) (no row: next() is false). An empty batch gives no Rows
  // and sends nothing.
  base::Task<std::vector<Rows>> query_pipelined(std::vector<Query> queries);

  // The counters now.
  PoolStats stats() const;

 private:
  friend class detail::Lease;

  // Runs one statement on a connection of the pool.
  base::Task<detail::Answer> run(std::string_view sql, const std::vector<Param>& params,
                                 bool row_by_row, size_t max_rows, ServerError& server,
                                 base::Error& err);
  // When a statement that starts now must have its answer (max() without a statement timeout).
  std::chrono::steady_clock::time_point statement_deadline() const;
  // After a statement on lease: a connection whose statement timed out is dropped (and counted),
  // else kept for the next one if reusable.
  void end_statement(detail::Lease& lease, bool timed_out);
  // A connected lease: an idle connection that is still alive, else a new one when the bound
  // allows, else the next one given back (or the next free slot) within acquire_timeout.
  base::Task<base::Result<detail::Lease>> acquire();
  // Connects in the slot lease holds; on failure the slot is freed.
  base::Task<base::Result<detail::Lease>> connect_in(detail::Lease lease);
  // Takes back a lent connection: kept for the next operation when keep is true and the
  // connection is reusable, else closed and its slot freed.
  void give_back(std::unique_ptr<detail::Connection> c, bool keep);
  // Frees a slot: handed to the first waiter, or the open count drops.
  void release_slot();
  // Removes a waiter that stops waiting, giving back whatever it was handed meanwhile.
  void abandon(const std::shared_ptr<detail::Waiter>& w);

  const std::unique_ptr<detail::ConnectParams> params_;
  const PoolOptions options_;
  // The statements' deadlines (none without a statement timeout).
  const std::unique_ptr<detail::DeadlineWatch> deadlines_;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<detail::Connection>> idle_;  // guarded by mu_
  std::list<std::shared_ptr<detail::Waiter>> waiters_;     // guarded by mu_
  unsigned open_ = 0;                                      // guarded by mu_
  uint64_t waits_ = 0;                                     // guarded by mu_
  std::chrono::microseconds wait_time_{0};                 // guarded by mu_
  uint64_t acquire_timeouts_ = 0;                          // guarded by mu_
  uint64_t statement_timeouts_ = 0;                        // guarded by mu_
  std::atomic<uint64_t> connects_{0};
  std::atomic<uint64_t> statements_{0};
};

}  // namespace db
