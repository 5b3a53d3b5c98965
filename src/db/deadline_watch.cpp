/*
 * Runs the deadline watch. Entries form an intrusive doubly linked list guarded by mu_. add links
 * an entry at the head and starts the thread on first use, and run rescans the whole list on each
 * wake: it expires passed entries and sleeps until the earliest remaining deadline, or
 * idle_period_ ahead.
 */
#include "db/deadline_watch.h"

#include <system_error>

namespace db::detail {

DeadlineWatch::~DeadlineWatch() {
  {
    // stop_ is set under the mutex, so run sees it either before it waits or on the wake that
    // follows.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool DeadlineWatch::add(Entry& e, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // When the thread cannot start, e is not linked, so the caller must not count on expire().
      return false;
    }
    wake_at_ = Clock::time_point::max();  // until the thread has looked at the list
  }
  e.deadline_ = deadline;
  e.prev_ = nullptr;
  e.next_ = head_;
  if (head_) head_->prev_ = &e;
  head_ = &e;
  e.linked_ = true;
  // The thread is woken only when the new deadline comes before its planned wake. Right after the
  // thread starts, wake_at_ is max, so the first add always notifies. The notify is sent after
  // unlocking.
  const bool sooner = deadline < wake_at_;
  lock.unlock();
  if (sooner) wake_.notify_one();
  return true;
}

void DeadlineWatch::remove(Entry& e) {
  std::lock_guard lock(mu_);
  if (e.linked_) unlink(e);
}

void DeadlineWatch::unlink(Entry& e) {
  if (e.prev_) {
    e.prev_->next_ = e.next_;
  } else {
    head_ = e.next_;
  }
  if (e.next_) e.next_->prev_ = e.prev_;
  e.prev_ = e.next_ = nullptr;
  e.linked_ = false;
}

void DeadlineWatch::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + idle_period_;
    for (Entry* e = head_; e;) {
      // Saved before unlink, because unlink clears next_.
      Entry* following = e->next_;
      if (e->deadline_ <= now) {
        // Unlinked before expire(), so a later remove() finds linked_ false and does nothing.
        unlink(*e);
        e->expire();
      } else if (e->deadline_ < next) {
        next = e->deadline_;
      }
      e = following;
    }
    wake_at_ = next;
    // Timeouts, notifications and spurious wakes all lead to the same rescan, so each is handled
    // alike.
    wake_.wait_until(lock, next);
  }
}

}  // namespace db::detail
