#include "server/worker_pool.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

// How many of the threads are running or ready to run (state "R"), counting no further than
// enough; threads that ended meanwhile count as not running.
size_t running_threads(const std::vector<pid_t>& tids, size_t enough) {
  size_t running = 0;
  for (pid_t tid : tids) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "tid (name) S ...": the name may hold anything, so the state follows the last ')'.
    const char* close_paren = strrchr(buf, ')');
    if (close_paren && close_paren[1] == ' ' && close_paren[2] == 'R' && ++running >= enough)
      break;
  }
  return running;
}

}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_([&] {
  options.max_threads = std::max(1u, options.max_threads);
  options.core_threads = std::min(options.core_threads, options.max_threads);
  return options;
}()) {
  watcher_ = std::thread([this] { watch(); });
}

WorkerPool::~WorkerPool() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    watch_cv_.notify_all();
  }
  watcher_.join();
  std::unique_lock lock(mu_);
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
  if (threads_ < options_.core_threads && start_thread()) return;
  // Every thread is busy: the task waits for one, and the watcher sees whether they move.
  if (watcher_parked_) watch_cv_.notify_one();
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
  const pid_t tid = gettid();
  std::unique_lock lock(mu_);
  tids_.push_back(tid);
  for (;;) {
    while (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      ++started_;
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before taking the lock again
      lock.lock();
    }
    if (stopping_) break;
    ++idle_;
    bool woken = work_cv_.wait_for(lock, options_.idle_timeout,
                                   [&] { return wakeups_ > 0 || stopping_; });
    --idle_;
    if (woken && wakeups_ > 0) {
      --wakeups_;
      continue;  // the task may already be taken by a busy thread: then wait again
    }
    if (stopping_) continue;  // drain the queue, then end
    if (queue_.empty() && threads_ > options_.min_threads) break;
  }
  tids_.erase(std::find(tids_.begin(), tids_.end(), tid));
  --threads_;
  // After this notify the pool may be destroyed: touch nothing of it once the lock is released.
  done_cv_.notify_all();
}

void WorkerPool::watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      watcher_parked_ = true;
      watch_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      watcher_parked_ = false;
      continue;
    }
    uint64_t started = started_;
    watch_cv_.wait_for(lock, options_.starvation_delay);
    if (stopping_ || queue_.empty() || started_ != started) continue;
    // Nothing was taken up for a whole delay. Threads that run are busy, not blocked: add what
    // the idle cores could run, and at least one, so a quick handler does not wait behind long
    // computations (the kernel shares the cores). When none runs they all wait on something;
    // but a moment of lock contention looks the same, so the pool doubles at most each time:
    // blocked handlers still have threads within a few delays, and a false alarm costs a few
    // idle threads.
    std::vector<pid_t> tids = tids_;
    lock.unlock();
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    size_t running = running_threads(tids, cores);
    lock.lock();
    if (stopping_) break;
    size_t waiting = queue_.size() - std::min(queue_.size(), idle_ - std::min(idle_, wakeups_));
    size_t wanted = running == 0 ? std::min(waiting, std::max(threads_, cores))
                                 : std::min(waiting, std::max<size_t>(1, cores - running));
    size_t room = options_.max_threads - std::min<size_t>(threads_, options_.max_threads);
    for (size_t i = 0; i < std::min(wanted, room); ++i)
      if (!start_thread()) break;
  }
}

}  // namespace http
