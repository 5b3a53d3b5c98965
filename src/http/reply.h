#pragma once
// The two standard answers of handlers: a plain-text error and a redirect.

#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace http {

// The status code, "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// and the message followed by one newline as the body.
void error_reply(Response& w, std::string_view message, int code);

// "Location" set to target; a target without scheme and host is first made absolute against the
// directory of the request path and cleaned (trailing slash and query kept). GET and HEAD get
// "Content-Type: text/html; charset=utf-8" when none is set; GET gets a one-line HTML body.
void redirect_reply(Response& w, const Request& r, std::string_view target, int code);

}  // namespace http
