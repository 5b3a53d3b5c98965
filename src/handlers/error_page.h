#pragma once
// The error page: what a visitor sees for 404, 405, 500, 503 and every other error status, in
// the site's look (ui/base.html with ui/error.html), with a title and words that say what
// happened. When those files cannot be rendered, a small page built in says the same.

#include "http/response.h"

namespace handlers {

// The heading and the sentence of the error page for status ("Page not found", ...).
struct ErrorWords {
  const char* heading;
  const char* message;
};
ErrorWords error_words(int status);

// Replaces w's body with the error page for status and sets its Content-Type to HTML; w's
// status (set to status when none is) and its other headers (Retry-After, Allow) stay. The
// page reads no cookie and asks no database: it looks the same for every visitor.
void error_page(http::Response& w, int status);

}  // namespace handlers
