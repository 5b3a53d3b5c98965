#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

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

// One write(2) of at most PIPE_BUF bytes is never interleaved with another writer's on Linux
// (pipes guarantee it; files and terminals serialise whole writes), so the common short write
// needs no lock: at a line or two per request, a lock here is where request threads would queue.
constexpr size_t kAtomicWrite = 4096;
// What a batching thread holds at most before it writes without waiting for its flush.
constexpr size_t kBatchLimit = 16 * 1024;

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes whole lines: one call when they fit an atomic write, the rest of a partial write (or a
// longer piece) under the lock.
void write_record(int fd, std::string_view out) {
  if (out.size() <= kAtomicWrite) {
    ssize_t n;
    do {
      n = ::write(fd, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) == out.size()) return;
    out.remove_prefix(static_cast<size_t>(n));
  }
  std::lock_guard lock(write_mutex());
  write_all(fd, out);
}

// Writes lines in pieces of at most kAtomicWrite bytes that end where a line ends (a longer line
// is a piece of its own).
void write_lines(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t take = bytes.size();
    if (take > kAtomicWrite) {
      size_t cut = bytes.rfind('\n', kAtomicWrite - 1);
      if (cut == std::string_view::npos) cut = bytes.find('\n');
      take = cut == std::string_view::npos ? bytes.size() : cut + 1;
    }
    write_record(fd, bytes.substr(0, take));
    bytes.remove_prefix(take);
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

// What a batching thread holds: per descriptor written to, its lines in order.
struct ThreadBatch {
  Batching::Schedule schedule = nullptr;
  void* context = nullptr;
  bool scheduled = false;
  size_t held = 0;
  std::vector<std::pair<int, std::string>> pending;
};

ThreadBatch& this_thread_batch() {
  thread_local ThreadBatch batch;
  return batch;
}

void scheduled_flush() {
  this_thread_batch().scheduled = false;
  flush_thread();
}

void hold(int fd, std::string_view lines) {
  ThreadBatch& b = this_thread_batch();
  if (!b.schedule) return write_lines(fd, lines);
  auto it = std::find_if(b.pending.begin(), b.pending.end(), [fd](const auto& p) { return p.first == fd; });
  if (it == b.pending.end()) it = b.pending.insert(b.pending.end(), {fd, std::string()});
  it->second.append(lines);
  b.held += lines.size();
  if (b.held > kBatchLimit) return flush_thread();
  if (!b.scheduled) {
    b.scheduled = true;
    b.schedule(b.context, &scheduled_flush);
  }
}

}  // namespace

void line(std::string_view text) {
  if (this_thread_batch().held == 0) return write_lines(STDERR_FILENO, format(text));
  // Behind the lines this thread holds, and out with them now.
  hold(STDERR_FILENO, format(text));
  flush_thread();
}

void line_soon(std::string_view text) { hold(STDERR_FILENO, format(text)); }

void append(int fd, std::string_view lines) { hold(fd, lines); }

void flush_thread() {
  ThreadBatch& b = this_thread_batch();
  if (b.held == 0) return;
  b.held = 0;
  for (auto& [fd, lines] : b.pending) {
    write_lines(fd, lines);
    lines.clear();
  }
}

Batching::Batching(Schedule schedule, void* context) {
  ThreadBatch& b = this_thread_batch();
  b.schedule = schedule;
  b.context = context;
  b.scheduled = false;
}

Batching::~Batching() {
  flush_thread();
  ThreadBatch& b = this_thread_batch();
  b.schedule = nullptr;
  b.context = nullptr;
  b.scheduled = false;
  b.pending.clear();
}

void fatal(std::string_view text) {
  flush_thread();
  std::string out = format(text);
  {
    std::lock_guard lock(write_mutex());
    write_all(STDERR_FILENO, out);
  }
  std::_Exit(1);
}

}  // namespace base::log
