#pragma once
// The deadlines of a pool's statements under way, watched by one thread of the pool's own
// instead of a timer per statement: arming and cancelling an event loop's timer for every
// statement costs system calls (the loop's timer descriptor is set afresh whenever its earliest
// timer changes, and a cancelled wait still runs a handler), where registering here is a list
// link under a mutex. The thread sleeps until the earliest deadline, or, with nothing
// registered, for the pool's statement timeout: a statement registered meanwhile cannot end
// before that, so registering never has to wake it.
//
// The thread starts with the first registration and stops when the watch is destroyed.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace db::detail {

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Something with a deadline. expire() runs on the watch's thread, under its mutex, once the
  // deadline has passed, unless the entry was removed first; it must not call back into the
  // watch.
  class Entry {
   public:
    virtual void expire() = 0;

   protected:
    ~Entry() = default;

   private:
    friend class DeadlineWatch;
    Clock::time_point deadline_;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    bool linked_ = false;
  };

  // idle_period: how long the thread sleeps with nothing registered; no entry registered
  // later may have a deadline sooner than that much after its registration.
  explicit DeadlineWatch(Clock::duration idle_period) : idle_period_(idle_period) {}
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // Registers e until deadline (or until remove). False when the thread cannot be started;
  // e is not registered then.
  bool add(Entry& e, Clock::time_point deadline);
  // Unregisters e, if it still is.
  void remove(Entry& e);

 private:
  void run();
  void unlink(Entry& e);

  const Clock::duration idle_period_;
  std::mutex mu_;
  std::condition_variable wake_;
  Entry* head_ = nullptr;                    // guarded by mu_
  Clock::time_point wake_at_;                // guarded by mu_: when the thread wakes next
  bool stop_ = false;                        // guarded by mu_
  std::thread thread_;                       // started under mu_
};

}  // namespace db::detail
