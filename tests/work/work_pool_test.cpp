// The work pool: work runs on its threads and the result comes back on the caller's executor;
// the queue is bounded; a caller cancelled before its work started drops the work.

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "work/pool.h"
#include "support/eventually.h"
#include "support/run_task.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs io's ready handlers until condition holds (the pool works on other threads meanwhile).
template <class F>
bool poll_until(asio::io_context& io, F condition, std::chrono::milliseconds limit = 5s) {
  return testsupport::eventually(
      [&] {
        io.restart();
        io.poll();
        return condition();
      },
      limit);
}

// Occupies the pool's one thread until released.
struct Blocker {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};

  std::function<int()> work(int value) {
    return [this, value] {
      started = true;
      released.wait();
      return value;
    };
  }
};

TEST(WorkPool, ResultsComeBackOnTheCallersExecutor) {
  work::Pool pool({.threads = 2});
  EXPECT_EQ(pool.threads(), 2u);
  std::thread::id worker;
  std::thread::id resumed;
  auto result = testsupport::run_task([&]() -> base::Task<base::Result<std::string>> {
    auto r = co_await pool.run<std::string>([&] {
      worker = std::this_thread::get_id();
      return std::string("hashed");
    });
    resumed = std::this_thread::get_id();
    co_return r;
  }());
  EXPECT_FALSE(result.err);
  EXPECT_EQ(result.value, "hashed");
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed, std::this_thread::get_id());  // run_task's loop runs on this thread

  // The form without a result, and an exception thrown by the work.
  int out = 0;
  base::Error err = testsupport::run_task(pool.run([&] { out = 7; }));
  EXPECT_FALSE(err);
  EXPECT_EQ(out, 7);
  EXPECT_THROW((void)testsupport::run_task(pool.run([] { throw std::runtime_error("bad"); })),
               std::runtime_error);  // the throw is the outcome; there is no error value to read
}

TEST(WorkPool, PastItsQueueItRefusesAtOnce) {
  work::Pool pool({.threads = 1, .max_queue = 2});
  asio::io_context io;
  Blocker blocker;
  std::vector<std::optional<base::Result<int>>> results(4);
  auto call = [&](int i) -> base::Task<void> {
    std::function<int()> work = i == 0 ? blocker.work(0) : [i] { return i * 10; };
    results[i] = co_await pool.run<int>(std::move(work));
  };
  asio::co_spawn(io, call(0), asio::detached);
  ASSERT_TRUE(poll_until(io, [&] { return blocker.started.load(); }));
  asio::co_spawn(io, call(1), asio::detached);
  asio::co_spawn(io, call(2), asio::detached);
  ASSERT_TRUE(poll_until(io, [&] { return pool.queued() == 2; }));
  asio::co_spawn(io, call(3), asio::detached);
  ASSERT_TRUE(poll_until(io, [&] { return results[3].has_value(); }));
  EXPECT_EQ(results[3]->err, work::ErrPoolBusy);
  EXPECT_EQ(results[3]->err.text(), "too many tasks are waiting for a worker thread");
  EXPECT_FALSE(results[1].has_value());

  blocker.release.set_value();
  ASSERT_TRUE(poll_until(io, [&] { return results[1] && results[2] && results[0]; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(results[i]->err) << i;
    EXPECT_EQ(results[i]->value, i * 10);
  }
  EXPECT_EQ(pool.queued(), 0u);
}

TEST(WorkPool, CancelledBeforeItStartsTheWorkNeverRuns) {
  work::Pool pool({.threads = 1, .max_queue = 8});
  asio::io_context io;
  Blocker blocker;
  asio::cancellation_signal first_signal, second_signal;
  std::atomic<bool> second_ran{false};
  std::optional<std::exception_ptr> first_done, second_done;
  std::atomic<bool> first_returned{false};
  bool returned_before_done = false;

  // Named: a coroutine lambda must outlive its run.
  auto first = [&]() -> base::Task<void> {
    std::function<int()> work = [&] {
      int v = blocker.work(1)();
      first_returned = true;
      return v;
    };
    // Only how the run ends matters here (cancelled or not), not the work's value.
    (void)co_await pool.run<int>(std::move(work));
  };
  asio::co_spawn(io, first(),
                 asio::bind_cancellation_slot(first_signal.slot(), [&](std::exception_ptr e) {
                   returned_before_done = first_returned;
                   first_done = e;
                 }));
  ASSERT_TRUE(poll_until(io, [&] { return blocker.started.load(); }));
  asio::co_spawn(io, pool.run([&] { second_ran = true; }),
                 asio::bind_cancellation_slot(second_signal.slot(),
                                              [&](std::exception_ptr e, base::Error) {
                                                second_done = e;
                                              }));
  ASSERT_TRUE(poll_until(io, [&] { return pool.queued() == 1; }));

  // Waiting: dropped at once, the await fails with operation_aborted.
  second_signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(poll_until(io, [&] { return second_done.has_value(); }));
  EXPECT_EQ(pool.queued(), 0u);
  ASSERT_TRUE(*second_done);
  try {
    std::rethrow_exception(*second_done);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }

  // Running: the await ends only once the work has returned.
  first_signal.emit(asio::cancellation_type::terminal);
  EXPECT_FALSE(poll_until(io, [&] { return first_done.has_value(); }, 100ms));
  blocker.release.set_value();
  ASSERT_TRUE(poll_until(io, [&] { return first_done.has_value(); }));
  EXPECT_TRUE(returned_before_done);
  EXPECT_FALSE(second_ran);
}

}  // namespace
