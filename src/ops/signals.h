#pragma once
// The process's stop and reload signals, taken on one thread of their own rather than in a
// signal handler, so what they start may lock, log and allocate.

#include <atomic>
#include <functional>
#include <thread>

namespace ops {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread it starts
// afterwards. Call first thing in main, before any thread exists.
void block_signals();

// Waits for the signals block_signals() blocked: the first SIGINT or SIGTERM calls stop(), a
// further one stop_now(); SIGHUP calls reload(). The functions run on the watcher's thread.
class SignalWatcher {
 public:
  SignalWatcher(std::function<void()> stop, std::function<void()> stop_now,
                std::function<void()> reload);
  // Stops watching and joins the thread.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void watch();

  std::function<void()> stop_, stop_now_, reload_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace ops
