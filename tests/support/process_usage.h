#pragma once
// What a process holds, read from /proc: for tests that requests in flight cost no threads.

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace testsupport {

// A process's resident memory in bytes and its thread count.
struct ProcessUsage {
  size_t rss_bytes = 0;
  size_t threads = 0;
};

// The usage of process pid now; zeros when it is gone.
ProcessUsage process_usage(pid_t pid);

// The processor time process pid has used so far (user and system); zero when it is gone.
std::chrono::milliseconds cpu_time(pid_t pid);

// Waits (up to timeout) until process pid has settled: it used under a tenth of a processor
// over a quarter of a second. False when it did not.
bool wait_until_settled(pid_t pid, std::chrono::milliseconds timeout);

// The threads of this process now.
size_t thread_count();

}  // namespace testsupport
