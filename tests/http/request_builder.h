#pragma once
// Hand-built requests and a way to read any response body, for the routing and file tests.

#include <unistd.h>

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "http/url.h"

namespace http_routing_test {

// A request for target ("/escaped/path?query") as the server would hand it to a handler.
inline http::Request make_request(std::string method, std::string_view target) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::string(target);
  std::string_view raw = target.substr(0, target.find('?'));
  if (raw.size() < target.size()) r.query = std::string(target.substr(raw.size() + 1));
  r.path = http::unescape(raw, false).value_or(std::string(raw));
  if (http::escape_path(r.path) != raw) r.raw_path = std::string(raw);
  r.host = "example.test";
  return r;
}

// The bytes the response would send: its file range, or else its in-memory body.
inline std::string body_of(const http::Response& w) {
  if (!w.file) return w.body;
  std::string out(w.file->length, '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(*w.file->fd, out.data() + done, out.size() - done,
                        static_cast<off_t>(w.file->offset + done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

inline std::string header(const http::Response& w, std::string_view name) {
  const std::string* v = w.headers.get(name);
  return v ? *v : "<none>";
}

}  // namespace http_routing_test
