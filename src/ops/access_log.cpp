#include "ops/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "base/log.h"
#include "base/os_error.h"

namespace ops {

namespace {

constexpr size_t kMaxPath = 1024;

// Printable ASCII but space, quote and backslash stays; anything else becomes %XX.
void append_escaped(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  size_t start = out.size();
  for (unsigned char c : s) {
    if (out.size() - start >= kMaxPath) {
      out += "...";
      return;
    }
    if (c > 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

// n as exactly width decimal digits (n < 10^width).
void append_digits(std::string& out, unsigned long long n, int width) {
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

// "YYYY-MM-DDTHH:MM:SS" of a second: the calendar is worked out once a second per thread.
const std::string& utc_second(std::time_t secs) {
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  if (secs != cached) {
    std::tm tm{};
    gmtime_r(&secs, &tm);
    text.clear();
    append_digits(text, static_cast<unsigned long long>(tm.tm_year + 1900) % 10000, 4);
    text += '-';
    append_digits(text, static_cast<unsigned long long>(tm.tm_mon + 1), 2);
    text += '-';
    append_digits(text, static_cast<unsigned long long>(tm.tm_mday), 2);
    text += 'T';
    append_digits(text, static_cast<unsigned long long>(tm.tm_hour), 2);
    text += ':';
    append_digits(text, static_cast<unsigned long long>(tm.tm_min), 2);
    text += ':';
    append_digits(text, static_cast<unsigned long long>(tm.tm_sec), 2);
    cached = secs;
  }
  return text;
}

}  // namespace

std::string access_log_line(const http::Request& r, const AccessRecord& a,
                            std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  std::time_t secs = system_clock::to_time_t(now);
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::string line;
  line.reserve(128);
  line += utc_second(secs);
  line += '.';
  append_digits(line, static_cast<unsigned long long>(millis < 0 ? 0 : millis), 3);
  line += 'Z';
  line += ' ';
  append_escaped(line, r.remote_addr.empty() ? "-" : r.remote_addr);
  line += " \"";
  append_escaped(line, r.method.substr(0, 16));
  line += ' ';
  // The escaped form as received, without the query: a decoded path could hold spaces or line
  // breaks, a query a token.
  std::string_view target = r.target;
  if (!target.empty() && target[0] == '/')
    append_escaped(line, target.substr(0, target.find('?')));
  else
    append_escaped(line, r.raw_path.empty() ? r.path : r.raw_path);
  line += r.http_version == 20 ? " HTTP/2.0\" " : r.http_version == 10 ? " HTTP/1.0\" " : " HTTP/1.1\" ";
  line += std::to_string(a.status);
  line += ' ';
  line += std::to_string(a.bytes);
  // Seconds with three decimals, rounded to the nearest millisecond.
  const long long micros = std::max<long long>(0, duration_cast<microseconds>(a.took).count());
  const long long ms = (micros + 500) / 1000;
  line += ' ';
  line += std::to_string(ms / 1000);
  line += '.';
  append_digits(line, static_cast<unsigned long long>(ms % 1000), 3);
  line += ' ';
  line += a.signed_in ? "member" : "visitor";
  return line;
}

namespace {

// The file opened for appending (made with mode 0640 when missing), or "open PATH: reason".
base::Result<int> open_for_append(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    return {-1, base::Error::make("open " + path + ": " + base::os_error_text(errno))};
  }
  return {fd, {}};
}

}  // namespace

base::Result<std::shared_ptr<AccessLog>> AccessLog::open(const std::string& path) {
  auto opened = open_for_append(path);
  if (opened.err) return {nullptr, opened.err};
  return {std::make_shared<AccessLog>(opened.value, path), {}};
}

base::Error AccessLog::reopen() const {
  auto opened = open_for_append(path_);
  if (opened.err) return opened.err;
  // dup3 puts the new file in place of the old one in one step: no write sees a closed number.
  int replaced = ::dup3(opened.value, fd_, O_CLOEXEC);
  int saved_errno = errno;
  ::close(opened.value);
  if (replaced < 0) return base::Error::make("reopen " + path_ + ": " + std::system_category().message(saved_errno));
  return {};
}

AccessLog::~AccessLog() { ::close(fd_); }

void AccessLog::write(const http::Request& r, const AccessRecord& a) const {
  std::string line = access_log_line(r, a, std::chrono::system_clock::now());
  line += '\n';
  base::log::append(fd_, line);
}

}  // namespace ops
