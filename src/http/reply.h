#pragma once
// The two standard answers of handlers: a plain-text error and a redirect.

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace http {

// The status code (unless one was already set), "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and the message followed by one newline as the body. Any
// "Content-Length" the handler set is removed: it described another body.
void error_reply(Response& w, std::string_view message, int code);

// error_reply(w, "404 page not found", 404): the answer to a path nothing serves.
void not_found_reply(Response& w);

// The status code and "Location" set to target. A target without scheme and host is first made
// absolute against the directory of the request path when it does not begin with "/" (an empty
// target on "/managebilling" gives "/"), then cleaned, a trailing slash and any query kept; a
// target with scheme or host, or one that is not a well-formed URL, is sent as it is. Bytes the
// Location header cannot carry raw (controls, non-ASCII) are percent-escaped there.
// GET and HEAD get "Content-Type: text/html; charset=utf-8" when the response has no
// Content-Type yet; GET then also gets a one-line body: a link to the target whose text is the
// status text ("See Other" for 303).
void redirect_reply(Response& w, const Request& r, std::string_view target, int code);

// The text with & < > " ' replaced by HTML character references, safe in element content and
// in quoted attribute values.
std::string html_escape(std::string_view text);

}  // namespace http
