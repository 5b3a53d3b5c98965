#include "http/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"

namespace http {

namespace {

// Handlers need little stack (their data lives on the heap), and hundreds of threads blocked on
// a slow dependency should not each reserve the default 8 MiB. The sanitizers need more.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackBytes = 8 * 1024 * 1024;
#else
constexpr size_t kStackBytes = 1024 * 1024;
#endif

}  // namespace

WorkerPool::WorkerPool(unsigned min_threads, unsigned max_threads,
                       std::chrono::milliseconds idle_timeout)
    : min_threads_(min_threads),
      max_threads_(std::max(1u, max_threads)),
      idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ > wakeups_) {
    ++wakeups_;
    work_cv_.notify_one();
    return;
  }
  if (threads_ < max_threads_ && start_thread()) return;
  // At the ceiling (or out of threads): the task waits for the first thread that gets free.
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t WorkerPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

bool WorkerPool::start_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  // Detached: a thread that ends for idleness is not joined; the destructor waits on threads_.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  int rc = pthread_create(&id, &attr, &WorkerPool::thread_main, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    base::log::print("http: cannot start a worker thread:", std::strerror(rc));
    return false;
  }
  ++threads_;
  return true;
}

void* WorkerPool::thread_main(void* pool) {
  static_cast<WorkerPool*>(pool)->work();
  return nullptr;
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before taking the lock again
      lock.lock();
    }
    if (stopping_) break;
    ++idle_;
    bool woken = work_cv_.wait_for(lock, idle_timeout_, [&] { return wakeups_ > 0 || stopping_; });
    --idle_;
    if (woken && wakeups_ > 0) {
      --wakeups_;
      continue;  // the task may already be taken by a busy thread: then wait again
    }
    if (stopping_) continue;  // drain the queue, then end
    if (queue_.empty() && threads_ > min_threads_) break;
  }
  --threads_;
  // After this notify the pool may be destroyed: touch nothing of it once the lock is released.
  done_cv_.notify_all();
}

}  // namespace http
