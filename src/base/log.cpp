#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace base::log {
namespace {

std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

// The "YYYY/MM/DD HH:MM:SS " prefix for now; cached per thread for the current second.
std::string_view prefix() {
  thread_local time_t cached_second = -1;
  thread_local char buf[32];
  time_t now = time(nullptr);
  if (now != cached_second) {
    struct tm tm_local;
    localtime_r(&now, &tm_local);
    strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm_local);
    cached_second = now;
  }
  return buf;
}

void write_all(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string format(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 21);
  out.append(prefix());
  out.append(text);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace

void line(std::string_view text) {
  std::string out = format(text);
  // One write(2) of at most PIPE_BUF bytes is never interleaved with another writer's on Linux
  // (pipes guarantee it; files and terminals serialise whole writes), so the common short line
  // needs no lock: at one line per request, a lock here is where request threads would queue.
  if (out.size() <= 4096) {
    ssize_t n;
    do {
      n = ::write(STDERR_FILENO, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) == out.size()) return;
    out.erase(0, static_cast<size_t>(n));  // a partial write: finish it under the lock
  }
  std::lock_guard lock(write_mutex());
  write_all(out);
}

void fatal(std::string_view text) {
  std::string out = format(text);
  {
    std::lock_guard lock(write_mutex());
    write_all(out);
  }
  std::_Exit(1);
}

}  // namespace base::log
