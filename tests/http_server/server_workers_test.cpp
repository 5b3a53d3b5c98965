// Handlers that block: the worker pool grows to carry them and shrinks after, and the rest of the
// site answers at normal speed meanwhile; many idle connections do not keep new clients out.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/worker_pool.h"
#include "http_server/test_server.h"
#include "support/http_client.h"

namespace http_server_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A gate blocked tasks wait at until it opens.
class Gate {
 public:
  // wait counts itself as waiting and notifies before blocking, so wait_for_waiting sees each
  // arrival. It gives up after 20 s even if open is never called, and it drops its count again
  // once it wakes.
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, 20s, [&] { return open_; });
    --waiting_;
  }
  // The gate stays open once opened, so any later wait passes at once.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns false when fewer than n callers are waiting when the limit runs out.
  bool wait_for_waiting(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// eventually polls every 10 ms until the limit and then checks once more, so a condition that
// becomes true right at the deadline still counts.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// All 40 tasks block at the gate at the same time, so the pool must reach 40 threads, past
// core_threads of 4. Once they finish and idle_timeout of 200 ms passes, the idle threads must go
// until min_threads of 2 remain.
TEST(WorkerPool, GrowsForBlockedTasksAndShrinksWhenIdle) {
  http::WorkerPool pool({.min_threads = 2, .core_threads = 4, .max_threads = 100,
                         .idle_timeout = 200ms});
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 40; ++i)
    pool.submit([&] {
      gate.wait();
      ++done;
    });
  // Every blocked task got a thread of its own, beyond the core ones too.
  ASSERT_TRUE(gate.wait_for_waiting(40, 5s));
  EXPECT_EQ(pool.threads(), 40u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return done == 40; }));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 2; })) << pool.threads();
}

// With max_threads of 3, at most 3 threads exist and the other 27 of the 30 tasks wait in the
// queue. The destructor at the end of the block must still run every one of them.
TEST(WorkerPool, QueuesPastItsCeilingAndRunsEverything) {
  std::atomic<int> done{0};
  {
    http::WorkerPool pool({.min_threads = 0, .core_threads = 3, .max_threads = 3,
                           .idle_timeout = 1s});
    for (int i = 0; i < 30; ++i)
      pool.submit([&] {
        std::this_thread::sleep_for(5ms);
        ++done;
      });
    EXPECT_LE(pool.threads(), 3u);
  }  // the destructor runs what is queued and waits
  EXPECT_EQ(done, 30);
}

// One spinning task per hardware thread keeps every core thread busy for up to 3 s. The quick task
// is still expected to finish within 1 s, so it cannot wait for a spinner to end. Setting stop
// ends the spinners so the pool's destructor does not wait the full 3 s.
TEST(WorkerPool, AQuickTaskDoesNotWaitForLongComputations) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  http::WorkerPool pool({.min_threads = 0, .core_threads = cores, .max_threads = 100,
                         .idle_timeout = 1s});
  std::atomic<bool> stop{false};
  std::atomic<int> busy{0};
  for (unsigned i = 0; i < cores; ++i)
    pool.submit([&] {
      ++busy;
      auto end = Clock::now() + 3s;
      while (!stop && Clock::now() < end) {
      }
    });
  ASSERT_TRUE(eventually([&] { return busy == static_cast<int>(cores); }));
  std::atomic<bool> quick_done{false};
  auto start = Clock::now();
  pool.submit([&] { quick_done = true; });
  EXPECT_TRUE(eventually([&] { return quick_done.load(); }, 2s));
  EXPECT_LT(Clock::now() - start, 1s);
  stop = true;
}

TEST(BlockingHandlers, OtherPagesAnswerPromptlyWhile200RequestsWait) {
  Gate gate;
  // The handler is a plain function, not a coroutine, so gate.wait blocks the thread serving
  // "/slow" until the gate opens.
  auto handler = [&gate](http::Response& w, http::Request& r) {
    if (r.path == "/slow") gate.wait();
    w.write(r.path);
  };
  TestServer server(handler);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(slow.back()->send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  // The gate must see all 200 requests waiting before the timing starts, so every blocking handler
  // is already holding its thread.
  ASSERT_TRUE(gate.wait_for_waiting(200, 10s));

  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    auto reply = testing_support::get(server.url("/"));
    auto took = Clock::now() - start;
    EXPECT_EQ(reply.body, "/");
    EXPECT_LT(took, 1s) << "request " << i;
  }

  // Opening the gate releases all 200 handlers, and each connection must then get its own "/slow"
  // answer.
  gate.open();
  for (auto& c : slow) EXPECT_EQ(body_of(c->read_response()), "/slow");
}

TEST(ManyConnections, AThousandIdleConnectionsDoNotKeepANewClientOut) {
  // The test goes on only when raise_open_file_limit returns false, before 1200 connections are
  // opened.
  ASSERT_FALSE(http::raise_open_file_limit());
  TestServer server([](http::Response& w, http::Request&) { w.write("here"); });
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 1200; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
    // Half have had a request answered and sit in keep-alive; half never said anything.
    if (i % 2 == 0) {
      ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
  }
  // Only even-indexed connections sent a request, so the loop steps by 2 to read exactly their
  // answers.
  for (size_t i = 0; i < idle.size(); i += 2) ASSERT_EQ(body_of(idle[i]->read_response()), "here");

  auto start = Clock::now();
  auto reply = testing_support::get(server.url("/"));
  EXPECT_EQ(reply.body, "here") << reply.error;
  EXPECT_LT(Clock::now() - start, 1s);
  // The idle ones are still being served too.
  ASSERT_TRUE(idle[0]->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(body_of(idle[0]->read_response()), "here");
}

}  // namespace
}  // namespace http_server_test
