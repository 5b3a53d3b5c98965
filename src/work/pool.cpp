#include "work/pool.h"

#include <algorithm>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace work {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

const base::Error ErrPoolBusy = base::Error::make("too many tasks are waiting for a worker thread");

namespace {

// The awaiting coroutine's completion handler, whatever its type.
struct Resume {
  virtual ~Resume() = default;
  virtual void operator()(error_code ec) = 0;
};

template <class Handler>
struct ResumeWith final : Resume {
  explicit ResumeWith(Handler h) : handler(std::move(h)) {}
  void operator()(error_code ec) override { std::move(handler)(ec); }
  Handler handler;
};

}  // namespace

// One task. The handler and slot are touched only on the awaiting coroutine's thread (where the
// task is submitted and completed), the executor on submission and by whoever completes the
// task; state only under the pool's lock.
struct Pool::Job {
  enum class State { queued, running, finished };
  std::function<void()> fn;
  std::exception_ptr error;  // what fn threw
  State state = State::queued;
  bool refused = false;
  std::unique_ptr<Resume> resume;
  asio::cancellation_slot slot;
  asio::any_io_executor executor;
};

// Hands the awaiting coroutine's completion handler to the pool.
struct Pool::Initiation {
  Pool* pool;
  std::shared_ptr<Job> job;
  template <class Handler>
  void operator()(Handler handler) {
    pool->submit(job, std::move(handler));
  }
};

Pool::Pool(PoolOptions options) : max_queue_(options.max_queue) {
  unsigned count = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
}

Pool::~Pool() {
  std::deque<std::shared_ptr<Job>> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    left.swap(queue_);
    for (auto& job : left) job->state = Job::State::finished;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
  for (auto& job : left) complete(job, true);
}

size_t Pool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// Starts job; the awaitable completes as the Job says. Not a coroutine, and the co_await in run()
// holds no temporary but the awaitable: GCC 12 mislays temporaries (a lambda argument, say) made
// inside a co_await expression, destroying one that was never constructed.
base::Task<void> Pool::start(const std::shared_ptr<Job>& job) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      Initiation{this, job}, asio::use_awaitable);
}

base::Task<base::Error> Pool::run(std::function<void()> fn) {
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  // Cancelled before it started: the await throws operation_aborted.
  co_await start(job);
  if (job->refused) co_return ErrPoolBusy;
  if (job->error) std::rethrow_exception(job->error);
  co_return base::Error{};
}

template <class Handler>
void Pool::submit(const std::shared_ptr<Job>& job, Handler handler) {
  job->slot = asio::get_associated_cancellation_slot(handler);
  // The caller's loop is kept running until the completion is handed over (as Asio's own
  // operations keep it): otherwise it could end, and its io_context be destroyed, while a worker
  // is still inside the post that wakes it.
  job->executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  job->resume = std::make_unique<ResumeWith<Handler>>(std::move(handler));
  enqueue(job);
}

void Pool::enqueue(const std::shared_ptr<Job>& job) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && queue_.size() < max_queue_) {
      queue_.push_back(job);
    } else {
      job->refused = true;
      job->state = Job::State::finished;
    }
  }
  if (job->refused) return complete(job, false);
  ready_.notify_one();
  // Assigned on the awaiting thread, which is also where the completion clears it; a worker may
  // have taken the task meanwhile, and then cancelling finds it running and does nothing.
  if (job->slot.is_connected()) {
    job->slot.assign([this, job](asio::cancellation_type type) {
      if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) cancel(job);
    });
  }
}

void Pool::cancel(const std::shared_ptr<Job>& job) {
  {
    std::lock_guard lock(mu_);
    if (job->state != Job::State::queued) return;  // running: the await waits for fn to return
    job->state = Job::State::finished;
    queue_.erase(std::find(queue_.begin(), queue_.end(), job));
  }
  complete(job, true);
}

void Pool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    job->state = Job::State::running;
    lock.unlock();
    try {
      job->fn();
    } catch (...) {
      job->error = std::current_exception();
    }
    job->fn = nullptr;  // let go of what fn holds here, not on the awaiting thread
    lock.lock();
    job->state = Job::State::finished;
    lock.unlock();
    complete(job, false);
    lock.lock();
  }
}

// Resumes the awaiting coroutine on its own executor, never inline.
void Pool::complete(const std::shared_ptr<Job>& job, bool aborted) {
  asio::post(job->executor, [job, aborted] {
    if (job->slot.is_connected()) job->slot.clear();
    std::unique_ptr<Resume> resume = std::move(job->resume);
    (*resume)(aborted ? error_code(asio::error::operation_aborted) : error_code());
  });
  job->executor = asio::any_io_executor();  // the loop's work is the posted completion now
}

}  // namespace work
