#include "support/process_usage.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace testing_support {

ProcessUsage process_usage(pid_t pid) {
  ProcessUsage usage;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_bytes = std::stoul(line.substr(6)) * 1024;
    if (line.rfind("Threads:", 0) == 0) usage.threads = std::stoul(line.substr(8));
  }
  return usage;
}

size_t thread_count() { return process_usage(::getpid()).threads; }

}  // namespace testing_support
