#pragma once
// The process log: every line goes to standard error, prefixed with the local date and time
// ("YYYY/MM/DD HH:MM:SS "). Lines of concurrent callers never interleave. Event-loop threads
// batch the lines every request writes (see Batching).

#include <sstream>
#include <string>
#include <string_view>

namespace base::log {

// Writes one line at once: the prefix, the text, and a newline (only one, if text ends in one).
// Lines this thread holds (below) go out with it, before it.
void line(std::string_view text);

// The lines every request writes ("Connection!", the access log): like line() and append(),
// but on a batching thread (below) they wait for the thread's next flush.
void line_soon(std::string_view text);
// Appends whole lines (each ending in a newline) to fd: one write call, or held as line_soon
// holds. A failed write is dropped.
void append(int fd, std::string_view lines);

// While one of these lives on a thread (an event loop's), the lines that thread writes through
// line_soon and append wait in memory and go out together, in order, when `schedule` runs the
// flush it is handed, when the thread writes a line(), or when flush_thread() is called (the
// connections call it before they write an answer, so a request's lines are out before its
// answer is). Each write call takes at most a pipe's atomic write (4 KiB) of whole lines, so
// lines of several threads still never mix. Batched, the requests an event loop answers together
// share a write instead of making one each. Past 16 KiB held the lines go out at once; the
// destructor writes what is left. One per thread at a time.
class Batching {
 public:
  using Schedule = void (*)(void* context, void (*flush)());
  Batching(Schedule schedule, void* context);
  ~Batching();
  Batching(const Batching&) = delete;
  Batching& operator=(const Batching&) = delete;
};

// Writes what this thread holds now (nothing outside a Batching scope).
void flush_thread();

// Writes the line and ends the process at once with exit status 1.
[[noreturn]] void fatal(std::string_view text);

namespace detail {
template <typename... Args>
std::string join(const Args&... args) {
  std::ostringstream out;
  bool first = true;
  ((out << (first ? "" : " ") << args, first = false), ...);
  return out.str();
}
}  // namespace detail

// A plain line: the operands' texts joined by single blanks, so that ("Deleting account with id ", 7)
// gives "Deleting account with id  7".
template <typename... Args>
void print(const Args&... args) {
  line(detail::join(args...));
}

template <typename... Args>
[[noreturn]] void fatal_print(const Args&... args) {
  fatal(detail::join(args...));
}

}  // namespace base::log
