#pragma once
// What a process holds, read from /proc: for tests that requests in flight cost no threads.

#include <sys/types.h>

#include <cstddef>

namespace testing_support {

// A process's resident memory in bytes and its thread count.
struct ProcessUsage {
  size_t rss_bytes = 0;
  size_t threads = 0;
};

// The usage of process pid now; zeros when it is gone.
ProcessUsage process_usage(pid_t pid);

// The threads of this process now.
size_t thread_count();

}  // namespace testing_support
