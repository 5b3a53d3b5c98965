#include "ops/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace ops {

namespace {

sigset_t watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_signals() {
  // A signal ignored when the process started (nohup, a shell's background job) would be
  // discarded even while blocked: take them all back first.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
  sigset_t set = watched();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void()> stop, std::function<void()> stop_now,
                             std::function<void()> reload)
    : stop_(std::move(stop)), stop_now_(std::move(stop_now)), reload_(std::move(reload)) {
  thread_ = std::thread([this] { watch(); });
}

SignalWatcher::~SignalWatcher() {
  done_ = true;
  thread_.join();
}

void SignalWatcher::watch() {
  sigset_t set = watched();
  bool stopping = false;
  // A short wait, so the destructor is never kept waiting long.
  const timespec tick{0, 100 * 1000 * 1000};
  while (!done_) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig < 0) continue;  // EAGAIN (the tick) or EINTR
    if (sig == SIGHUP) {
      reload_();
    } else if (!stopping) {
      stopping = true;
      stop_();
    } else {
      stop_now_();
    }
  }
}

}  // namespace ops
