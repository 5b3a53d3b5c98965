/*
 * Logs a failure once and, when nothing has gone out yet, turns it into a 503 or 500 answer;
 * set_page_status writes the status of a page shown again.
 */
#include "handlers/failure.h"

#include <string>

#include "base/log.h"
#include "http/reply.h"
#include "models/errors.h"

namespace handlers {

void log_failure(std::string_view doing, const base::Error& err) {
  base::log::line(std::string(doing) + ": " + err.describe());
}

void set_page_status(http::Response& w, int status) {
  if (status == 503) w.headers.set("Retry-After", "5");
  if (status != 200) w.write_header(status);
}

void answer_failure(http::Response& w, std::string_view doing, const base::Error& err) {
  log_failure(doing, err);
  // Once something has been written to w, no error answer can replace it; the log line is all that
  // is left.
  if (w.written()) return;
  // A dependency that is down or overloaded passes: the visitor may come back soon.
  if (err == models::ErrBusy || err == models::ErrUnavailable) {
    w.headers.set("Retry-After", "5");
    http::error_reply(w, "Service Unavailable", 503);
    return;
  }
  http::error_reply(w, "Internal Server Error", 500);
}

}  // namespace handlers
