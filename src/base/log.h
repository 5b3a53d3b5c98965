#pragma once
// The process log: every line goes to standard error, prefixed with the local date and time
// ("YYYY/MM/DD HH:MM:SS "). Lines of concurrent callers never interleave.

#include <sstream>
#include <string>
#include <string_view>

namespace base::log {

// Writes one line: the prefix, the text, and a newline (only one, if text ends in one).
void line(std::string_view text);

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
