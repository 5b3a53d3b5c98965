/*
 * Reads a process's state from the Linux /proc files: resident memory and thread count from its
 * status file, and used processor time from its stat file. wait_until_settled samples that
 * processor time repeatedly to tell when a process has gone quiet.
 */
#include "support/process_usage.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

ProcessUsage process_usage(pid_t pid) {
  ProcessUsage usage;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // VmRSS is given in kB, e.g. "VmRSS:    2048 kB" gives 2048 * 1024 = 2097152 bytes; stoul
    // skips the leading spaces and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_bytes = std::stoul(line.substr(6)) * 1024;
    if (line.rfind("Threads:", 0) == 0) usage.threads = std::stoul(line.substr(8));
  }
  return usage;
}

std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces: count fields from its closing parenthesis.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::chrono::milliseconds(0);
  // close + 2 skips the parenthesis and the space after it, so the stream starts at field 3 (the
  // state), which is why the loop counts from 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Times are in clock ticks: at 100 ticks per second, utime 150 and stime 50 give (150 + 50) *
  // 1000 / 100 = 2000 ms. 100 is assumed when sysconf gives no positive value.
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) ticks = 100;
  return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(ticks));
}

bool wait_until_settled(pid_t pid, std::chrono::milliseconds timeout) {
  const auto window = std::chrono::milliseconds(250);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds before = cpu_time(pid);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(window);
    std::chrono::milliseconds now = cpu_time(pid);
    // Settled means processor time grew by under 25 ms (a tenth of the 250 ms window) during one
    // window; each window is compared with the sample just before it.
    if (now - before < window / 10) return true;
    before = now;
  }
  return false;
}

size_t thread_count() { return process_usage(::getpid()).threads; }

}  // namespace testsupport
