#pragma once
// A general pool of CPU threads for work too long for an I/O thread (the application's password
// hashing), with a bounded queue in front. A request awaits its task; the I/O thread serves
// others meanwhile.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task.h"

namespace work {

// The answer when the queue is full: "too many tasks are waiting for a worker thread".
extern const base::Error ErrPoolBusy;

struct PoolOptions {
  unsigned threads = 0;   // 0: one per core
  size_t max_queue = 64;  // tasks waiting for a thread; past it run() refuses at once
};

class Pool {
 public:
  explicit Pool(PoolOptions options = {});
  // Runs nothing more and joins its threads (a task already running is finished first); tasks
  // still waiting end with operation_aborted. REQUIRES: the execution contexts of the
  // coroutines awaiting the pool outlive it (make the pool after the server, so it goes first).
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs fn on a pool thread and resumes the awaiting coroutine on its own executor. Gives
  // ErrPoolBusy at once, without running fn, when max_queue tasks already wait. If the
  // awaiting coroutine is cancelled (terminal) before fn starts, fn never runs and the await
  // throws system_error(operation_aborted); once fn has started, the await completes only after
  // fn returns, so fn may hold references into the caller's frame. An exception fn throws is
  // thrown again by the await.
  base::Task<base::Error> run(std::function<void()> fn);

  // The same for a function with a result: {fn's result, no error} or {T{}, ErrPoolBusy}.
  template <typename T>
  base::Task<base::Result<T>> run(std::function<T()> fn) {
    base::Result<T> out;
    // Named, not a temporary in the co_await expression (see pool.cpp).
    std::function<void()> work = [&out, &fn] { out.value = fn(); };
    base::Task<base::Error> done = run(std::move(work));
    out.err = co_await std::move(done);
    co_return out;
  }

  // Tasks waiting for a thread now.
  size_t queued() const;
  // The number of pool threads.
  size_t threads() const { return threads_.size(); }

 private:
  struct Job;
  struct Initiation;
  base::Task<void> start(const std::shared_ptr<Job>& job);
  template <class Handler>
  void submit(const std::shared_ptr<Job>& job, Handler handler);
  void enqueue(const std::shared_ptr<Job>& job);
  void cancel(const std::shared_ptr<Job>& job);
  void work();
  static void complete(const std::shared_ptr<Job>& job, bool aborted);

  const size_t max_queue_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace work
