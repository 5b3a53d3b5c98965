// The pool's waiting: it holds no thread, and every way a wait ends (an answer, a time limit,
// cancellation, a server that goes away) leaves the pool's slots as they were.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "db/pool.h"
#include "db/pool_suite.h"
#include "support/eventually.h"
#include "support/eventually_async.h"

namespace {

namespace asio = boost::asio;
using dbtest::PoolTest;
using dbtest::run_task;
using dbtest::run_together;
using testsupport::eventually_async;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Rethrows e to inspect it; only a boost system_error carrying operation_aborted gives true, while
// a null pointer, any other code or any other exception type gives false, so a cancelled task is
// told apart from one that failed for another reason.
bool is_aborted(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// Runs task on io, cancelled (terminal) through signal; records how it ended.
template <typename T>
void spawn_cancellable(asio::io_context& io, base::Task<T> task, asio::cancellation_signal& signal,
                       std::exception_ptr& ended_with, bool& finished) {
  // The completion handler is bound to the signal's slot, so an emit on signal reaches the task;
  // ended_with and finished are captured by reference and must outlive io.run(), and finished
  // stays false if the task never completes.
  asio::co_spawn(io, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, T) {
                   ended_with = e;
                   finished = true;
                 }));
}

// While one statement sleeps at the server, others on the same thread come and go.
TEST_F(PoolTest, WaitingHoldsNoThread) {
  // Four connections, so the slow statement and the quick ones each get a connection of their own
  // and only the thread could be shared.
  auto pool = open(cluster->url(), 4);
  Clock::time_point slow_done, quick_done;
  int quick_ok = 0;
  const auto started = Clock::now();
  // Both coroutines run on one io_context driven by this thread; if waiting on the server blocked
  // the thread, the quick statements could only finish after the slow one.
  run_together(
      [&]() -> base::Task<void> {
        base::Error err = co_await pool->exec("SELECT pg_sleep(0.5)");
        EXPECT_FALSE(err) << err.text();
        slow_done = Clock::now();
      },
      [&]() -> base::Task<void> {
        // Twenty round trips, each echoing i; a row counts only when scan returns no error and the
        // value read back equals i.
        for (int i = 0; i < 20; ++i) {
          int32_t back = 0;
          db::Row r = co_await pool->query_row("SELECT $1::int", db::args(i));
          if (!r.scan(back) && back == i) ++quick_ok;
        }
        quick_done = Clock::now();
      });
  EXPECT_EQ(quick_ok, 20);
  // At least 500ms from the start shows the sleep really ran at the server and was not skipped.
  EXPECT_GE(slow_done - started, 500ms);
  EXPECT_LT(quick_done, slow_done) << "the quick statements did not wait for the slow one";
}

TEST_F(PoolTest, StatementTimeoutDropsTheConnectionAndThePoolGoesOn) {
  // A single connection, so a dropped connection leaves zero open and the next statement has to
  // reconnect.
  auto pool = open(cluster->url(), {.max_connections = 1, .statement_timeout = 200ms});
  // Warms the one connection first, so each case starts with a connection open and its drop shows
  // in stats().open.
  ASSERT_FALSE(run_task(pool->exec("SELECT 1")));
  struct Case {
    std::string what;
    std::function<base::Error()> run;
  };
  const std::vector<Case> cases = {
      {"query_row", [&] { return run_task(pool->query_row("SELECT pg_sleep(5)")).err(); }},
      {"exec", [&] { return run_task(pool->exec("SELECT pg_sleep(5)")); }},
      {"query", [&] { return run_task(pool->query("SELECT 1 FROM pg_sleep(5)")).err(); }},
  };
  uint64_t timeouts = 0;
  // Each case must fail with ErrStatementTimeout well under its 5 s sleep, leave no connection
  // open, and add exactly one to the timeout counter; a plain SELECT 1 afterwards shows the pool
  // reconnects and goes on.
  for (const Case& c : cases) {
    const auto started = Clock::now();
    base::Error err = c.run();
    EXPECT_EQ(err, db::ErrStatementTimeout) << c.what << ": " << err.text();
    EXPECT_LT(Clock::now() - started, 3s) << c.what;
    EXPECT_EQ(pool->stats().open, 0u) << c.what << ": the connection was dropped, its slot freed";
    // The pre-increment makes the expected count 1, 2 and 3 for the three cases in turn.
    EXPECT_EQ(pool->stats().statement_timeouts, ++timeouts);
    int32_t one = 0;
    // scan returns an Error, so a false result is success.
    ASSERT_FALSE(run_task(pool->query_row("SELECT 1")).scan(one)) << c.what;
    EXPECT_EQ(one, 1);
  }
}

TEST_F(PoolTest, WaitForAFreeConnectionIsBounded) {
  // Two single-connection pools that differ only in acquire_timeout: 100ms is below the holder's
  // 0.6 s statement, 10 s above it.
  auto quick = open(cluster->url(), {.max_connections = 1, .acquire_timeout = 100ms});
  auto patient = open(cluster->url(), {.max_connections = 1, .acquire_timeout = 10s});
  // gives_up picks which expectations apply to the waiter on this pool.
  for (auto& [pool, gives_up] : {std::pair{quick, true}, std::pair{patient, false}}) {
    base::Error holder_err, waiter_err;
    Clock::duration waited{};
    // The holder is spawned first and takes the only connection; the waiter then queues for it.
    run_together(
        [&, p = pool]() -> base::Task<void> {
          holder_err = co_await p->exec("SELECT pg_sleep(0.6)");
        },
        [&, p = pool]() -> base::Task<void> {
          const auto started = Clock::now();
          waiter_err = co_await p->exec("SELECT 1");
          waited = Clock::now() - started;
        });
    EXPECT_FALSE(holder_err) << holder_err.text();
    db::PoolStats s = pool->stats();
    if (gives_up) {
      EXPECT_EQ(waiter_err, db::ErrPoolTimeout) << waiter_err.text();
      // Under 500ms shows the waiter gave up at its own limit, not when the holder's statement
      // ended at about 600ms.
      EXPECT_LT(waited, 500ms);
      EXPECT_EQ(s.acquire_timeouts, 1u);
    } else {
      EXPECT_FALSE(waiter_err) << waiter_err.text();
      // connects staying at 1 shows the waiter got the holder's connection back rather than a new
      // one.
      EXPECT_GE(waited, 500ms) << "handed the connection when the first statement ended";
      EXPECT_EQ(s.connects, 1u);
    }
    // In both cases exactly one wait is recorded, longer than 50ms, nobody is left queued, and the
    // single connection ends open and idle.
    EXPECT_EQ(s.waits, 1u);
    EXPECT_GT(s.wait_time, 50ms);
    EXPECT_EQ(s.waiting, 0u);
    EXPECT_EQ(s.open, 1u);
    EXPECT_EQ(s.idle, 1u);
  }
}

TEST_F(PoolTest, CancelledStatementFreesItsSlotAndOthersGoOn) {
  auto pool = open(cluster->url(), 4);
  // The warm-up statement fixes the baselines: an open connection and a statements count for the
  // cancel to wait on.
  ASSERT_FALSE(run_task(pool->exec("SELECT 1")));
  const db::PoolStats before = pool->stats();

  // A separate io_context instead of run_together, because the slow task needs a cancellation slot
  // and its ending must be inspected rather than rethrown.
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::exception_ptr slow_end;
  bool slow_finished = false;
  int quick_ok = 0;
  const auto started = Clock::now();
  // A 5 s server sleep that only a cancel can end before the 3 s bound checked below.
  spawn_cancellable(io, pool->query_row("SELECT pg_sleep(5)"), cancel, slow_end, slow_finished);
  asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        // Cancelled once the statement is on its way to the server.
        EXPECT_TRUE(co_await eventually_async([&] { return pool->stats().statements > before.statements; }));
        // The terminal cancel is emitted only once the statements counter has moved past its
        // baseline; the five quick queries then run on the same loop while the cancelled one
        // unwinds.
        cancel.emit(asio::cancellation_type::terminal);
        for (int i = 0; i < 5; ++i) {
          int32_t back = 0;
          db::Row r = co_await pool->query_row("SELECT $1::int", db::args(i));
          if (!r.scan(back) && back == i) ++quick_ok;
        }
      },
      [](std::exception_ptr e) {
        // Any exception from this driver coroutine escapes io.run() and fails the test.
        if (e) std::rethrow_exception(e);
      });
  // Returns once both the cancelled task and the driver have ended.
  io.run();
  EXPECT_TRUE(slow_finished);
  EXPECT_TRUE(is_aborted(slow_end));
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(quick_ok, 5);
  db::PoolStats after = pool->stats();
  // The slot count is back where it started, nothing is in use, and exactly one new connect
  // replaced the closed connection of the cancelled statement.
  EXPECT_EQ(after.open, before.open);
  EXPECT_EQ(after.in_use, 0u);
  EXPECT_EQ(after.connects, before.connects + 1) << "the cancelled statement's connection was closed";
}

TEST_F(PoolTest, CancelledWaiterLeavesTheQueue) {
  // One connection, so the second exec has to queue behind the first.
  auto pool = open(cluster->url(), 1);
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::exception_ptr waiter_end;
  bool waiter_finished = false;
  base::Error holder_err;
  // Starts away from zero, so the check fails if the driver never reaches its assignment.
  unsigned waiting_after_cancel = 99;
  // Holds the only connection for 0.3 s while the waiter is queued and cancelled.
  asio::co_spawn(
      io, [&]() -> base::Task<void> { holder_err = co_await pool->exec("SELECT pg_sleep(0.3)"); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  spawn_cancellable(io, pool->exec("SELECT 1"), cancel, waiter_end, waiter_finished);
  asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        // Cancels only after the pool counts the waiter as queued, so it is a queued waiter that
        // is cancelled and not one still on its way in.
        EXPECT_TRUE(co_await eventually_async([&] { return pool->stats().waiting == 1; }));
        cancel.emit(asio::cancellation_type::terminal);
        // The result is not asserted here; waiting_after_cancel captures the count for the check
        // after io.run().
        co_await eventually_async([&] { return pool->stats().waiting == 0; });
        waiting_after_cancel = pool->stats().waiting;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  // The waiter ended aborted, the holder finished without error, the slot is idle, and a fresh
  // exec succeeds, so the cancelled waiter left nothing behind in the queue.
  EXPECT_TRUE(is_aborted(waiter_end));
  EXPECT_EQ(waiting_after_cancel, 0u);
  EXPECT_FALSE(holder_err) << holder_err.text();
  db::PoolStats s = pool->stats();
  EXPECT_EQ(s.open, 1u);
  EXPECT_EQ(s.idle, 1u);
  EXPECT_FALSE(run_task(pool->exec("SELECT 1")));
}

// A backend ended by the administrator while rows are on their way: an error, never the rows
// that arrived before.
TEST_F(PoolTest, TerminatedBackendMidQueryIsAnError) {
  auto pool = open(cluster->url(), 2);
  // 500 rows of 1000 characters come first, then a row that sleeps, so rows are already on their
  // way when the backend reaches pg_sleep and is terminated.
  const char* marker = "SELECT repeat('x', 1000) FROM generate_series(1, 500) "
                       "UNION ALL SELECT pg_sleep(30)::text";
  // Polls through psql until at least one sleeping backend running this query is terminated, up to
  // 20 s; killed is psql's text output, and "0\n" means none was found yet.
  std::thread killer([&] {
    testsupport::eventually(
        [&] {
          auto [killed, err] = cluster->psql(
              "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
              "WHERE wait_event = 'PgSleep' AND query LIKE '%generate_series(1, 500)%'");
          return !err && killed != "0\n";
        },
        20s);
  });
  const auto started = Clock::now();
  // Blocks until the query ends, which happens only when the killer terminates its backend.
  db::Rows rows = run_task(pool->query(marker));
  // Joined before any ASSERT can return early, since destroying a joinable std::thread calls
  // std::terminate.
  killer.join();
  ASSERT_TRUE(rows.err());
  EXPECT_EQ(rows.server_error().sqlstate, "57P01") << rows.err().text();  // admin shutdown
  // Rows that arrived before the termination are not handed out: the result holds none and next()
  // yields nothing.
  EXPECT_EQ(rows.size(), 0u);
  EXPECT_FALSE(rows.next());
  EXPECT_LT(Clock::now() - started, 20s);
  // The terminated connection is gone from the pool, and the following query has to open a new
  // one.
  EXPECT_EQ(pool->stats().open, 0u);
  int32_t one = 0;
  EXPECT_FALSE(run_task(pool->query_row("SELECT 1")).scan(one));
}

}  // namespace

namespace {

// A connection stays registered with the event loop it last waited on, and moves when another
// loop takes it: loops on several threads share two connections, end one after another while
// the others go on, and the connections serve on, unreconnected, on a loop made afterwards
// (the sanitizer build sees any use of a loop that is gone).
TEST_F(PoolTest, ConnectionsOutliveTheEventLoopsTheyServedOn) {
  // Two connections shared by four loops running three coroutines each, twelve in all.
  auto pool = open(cluster->url(), 2);
  constexpr int kLoops = 4;
  std::vector<std::thread> loops;
  std::atomic<int> failures{0};
  for (int t = 0; t < kLoops; ++t) {
    // Each thread owns its io_context, which is destroyed when the thread returns while the pool
    // and its connections live on.
    loops.emplace_back([&, t] {
      asio::io_context io;
      for (int c = 0; c < 3; ++c) {
        asio::co_spawn(io, [&pool, &failures, t]() -> base::Task<void> {
          // Loop t runs 20*(t+1) queries per coroutine, 20, 40, 60 and 80, so loops end one after
          // another while others are still using the connections.
          for (int i = 0; i < 20 * (t + 1); ++i) {
            int32_t got = 0;
            db::Row r = co_await pool->query_row("SELECT $1::int", db::args(i));
            // Counted on a scan error or a wrong echo; atomic because four threads increment it.
            if (r.scan(got) || got != i) ++failures;
          }
        }, asio::detached);
      }
      io.run();
    });
  }
  // After the joins every loop the connections were registered with has been destroyed.
  for (auto& l : loops) l.join();
  EXPECT_EQ(failures.load(), 0);
  int32_t got = 0;
  // run_task drives yet another loop; a correct answer with connects still at 2 shows both
  // connections carried over without reconnecting.
  base::Error err = run_task(pool->query_row("SELECT 7")).scan(got);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(pool->stats().connects, 2u);
  // The pool goes last, after every loop its connections were registered with.
  pool.reset();
}

}  // namespace
