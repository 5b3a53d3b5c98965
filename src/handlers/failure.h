#pragma once
// The one place a failure becomes an answer and a log line. A handler that meets an error it
// cannot put right calls one of these once and returns; nothing else logs that error.

#include <string_view>

#include "base/error.h"
#include "http/response.h"

namespace handlers {

// Logs "<doing>: <error and its cause>" once.
void log_failure(std::string_view doing, const base::Error& err);

// log_failure, then an error answer when nothing was written yet: 503 "Service Unavailable" with
// "Retry-After: 5" for models::ErrBusy and models::ErrUnavailable (the database is down or
// overloaded), else 500 "Internal Server Error". styled_errors (app/middleware.h) shows it as the
// error page.
void answer_failure(http::Response& w, std::string_view doing, const base::Error& err);

// The status of a page shown again (a refused form, a moment the database is busy): written
// unless it is 200, with "Retry-After: 5" when it is 503 so the visitor may try again soon.
void set_page_status(http::Response& w, int status);

}  // namespace handlers
