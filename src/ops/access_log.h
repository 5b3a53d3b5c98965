#pragma once
// The access log: one line per answered request, appended to a file beside the process log.
// It holds no cookie and no query (either could carry a token).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/request.h"

namespace ops {

// What the log says of one request besides the request itself.
struct AccessRecord {
  int status = 0;
  uint64_t bytes = 0;  // body bytes of the answer
  std::chrono::nanoseconds took{0};
  bool signed_in = false;  // the request carried a signed cookie naming an account
};

// One line, without its newline: the UTC time, the client address, the method, the path (its
// escaped form, without the query, control and non-ASCII bytes escaped, at most 1024 bytes),
// the protocol, status, bytes, duration in seconds and "member" or "visitor", e.g.
// 2026-12-15T10:00:00.123Z 127.0.0.1:50000 "GET /login HTTP/1.1" 200 1432 0.004 visitor
std::string access_log_line(const http::Request& r, const AccessRecord& a,
                            std::chrono::system_clock::time_point now);

class AccessLog {
 public:
  // Opens path for appending (made with mode 0640 when missing). Errors: "open PATH: reason".
  static base::Result<std::shared_ptr<AccessLog>> open(const std::string& path);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Appends the line for r, whole, through base::log::append (so an event loop's lines go out
  // together); lines of several threads never mix. A failed write is dropped (the log must not
  // stop the site).
  void write(const http::Request& r, const AccessRecord& a) const;

  // Opens the path again and writes there from now on, for log rotation that renames the file
  // (logrotate without copytruncate): the file descriptor keeps its number, so writes in flight
  // or batched go to the old file or the new one whole. Errors: "open PATH: reason"; the old
  // file stays in use.
  base::Error reopen() const;

  AccessLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

 private:
  int fd_;
  std::string path_;
};

}  // namespace ops
