/*
 * Runs a request handler inside a task and builds the plain-text answers the server gives by
 * itself: a 500 that closes the connection after a handler throws, or a status with optional
 * detail.
 */
#include "server/handler_call.h"

#include <string>

#include "base/log.h"
#include "server/server_response.h"

namespace server {

base::Task<void> call_handler(const http::Handler& handler, http::Response& w, http::Request& r) {
  co_await handler(w, r);
}

void answer_handler_failure(const std::exception_ptr& error, http::Response& w,
                            const http::Request& r) {
  std::string what;
  try {
    // Rethrown only to read its message: a std::exception gives what(), anything else a fixed
    // text.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  base::log::line("http: panic serving " + r.remote_addr + ": " + what);
  // Reset first, so headers or body the handler set before throwing do not reach the 500.
  w = http::Response{};
  w.status = 500;
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  w.headers.set("X-Content-Type-Options", "nosniff");
  w.body = "500 Internal Server Error\n";
  w.close = true;
}

http::Response error_answer(int code, std::string_view detail) {
  http::Response w;
  w.status = code;
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  // For example, code 400 with detail "missing required Host header" gives "400 ", then
  // reason_phrase(400), then ": missing required Host header".
  w.body = std::to_string(code) + " " + server::reason_phrase(code);
  if (!detail.empty()) {
    w.body += ": ";
    w.body += detail;
  }
  return w;
}

}  // namespace server
