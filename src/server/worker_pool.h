#pragma once
// The threads that run handlers. Handlers may block for a long time (the database, password
// hashing, a slow payment service), so the pool grows when its threads are held up, up to a
// ceiling, and lets threads go again once they have been idle for a while.
//
// Growth is by need, not by load: up to core_threads a task that finds no idle thread gets a
// new one at once; beyond that a task waits for a busy thread, unless no thread has taken up a
// task for starvation_delay. Then the pool looks at its threads: when none is running (all
// wait on something: a database, a slow service), it doubles, up to one thread per task
// waiting; when fewer run than there are cores, it adds as many as would fill the cores; when
// the cores are full, one, so a quick handler need not wait for a long computation to end. So a
// burst of quick handlers runs on a few threads (few context switches), while hundreds of
// handlers blocked on a slow service each get a thread within a few milliseconds and the rest of
// the site stays responsive.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace http {

struct WorkerPoolOptions {
  unsigned min_threads = 0;    // kept even when idle, once started
  unsigned core_threads = 4;   // started without waiting when no thread is idle
  unsigned max_threads = 1024; // never more (at least 1)
  std::chrono::milliseconds idle_timeout{30000};     // a thread beyond min_threads ends then
  std::chrono::microseconds starvation_delay{1000};  // no task taken up for this long: grow
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options);
  // Runs the tasks still queued and waits until every thread has ended.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a pool thread: an idle one, else a new one (see above), else the first that
  // gets free. A task must not throw.
  void submit(std::function<void()> task);

  // Threads alive now, and threads waiting for work now (for tests and benchmarks).
  size_t threads() const;
  size_t idle() const;

 private:
  static void* thread_main(void* pool);
  void work();
  void watch();
  bool start_thread();  // REQUIRES: mu_ held

  const WorkerPoolOptions options_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;     // tasks queued, or stopping
  std::condition_variable done_cv_;     // a thread ended
  std::condition_variable watch_cv_;    // the queue became non-empty, or stopping
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;        // alive
  size_t idle_ = 0;           // waiting on work_cv_
  size_t wakeups_ = 0;        // notifications sent to idle threads and not yet taken
  uint64_t started_ = 0;      // tasks taken up so far
  std::vector<pid_t> tids_;   // the kernel's ids of the threads alive
  bool watcher_parked_ = false;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace http
