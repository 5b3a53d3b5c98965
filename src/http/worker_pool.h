#pragma once
// The threads that run handlers. Handlers may block for a long time (the database, password
// hashing, a slow payment service), so the pool grows a thread whenever a task finds no idle
// one, up to a ceiling, and lets threads go again once they have been idle for a while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace http {

class WorkerPool {
 public:
  // Keeps at least min_threads once they were started, never more than max_threads
  // (at least 1); a thread beyond the minimum ends after idle_timeout without work.
  WorkerPool(unsigned min_threads, unsigned max_threads, std::chrono::milliseconds idle_timeout);
  // Runs the tasks still queued and waits until every thread has ended.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a pool thread: an idle one, else a new one, else the first that gets free.
  // A task must not throw.
  void submit(std::function<void()> task);

  // Threads alive now, and threads waiting for work now (for tests and benchmarks).
  size_t threads() const;
  size_t idle() const;

 private:
  static void* thread_main(void* pool);
  void work();
  bool start_thread();  // REQUIRES: mu_ held

  const unsigned min_threads_;
  const unsigned max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // tasks queued, or stopping
  std::condition_variable done_cv_;  // a thread ended
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;   // alive
  size_t idle_ = 0;      // waiting on work_cv_
  size_t wakeups_ = 0;   // notifications sent to idle threads and not yet taken
  bool stopping_ = false;
};

}  // namespace http
