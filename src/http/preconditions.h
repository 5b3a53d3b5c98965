#pragma once
// Conditional requests on a file: the validators are the modification time and, when the
// response carries one, its ETag.

#include <ctime>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace http {

struct PreconditionResult {
  // 0: go on and send the content; else the status to answer with and nothing more
  // (304 Not Modified or 412 Precondition Failed).
  int status = 0;
  // The Range header to honour: empty when there is none or If-Range does not hold.
  std::string_view range;
};

// Evaluates the conditional headers of r in the order RFC 9110 (13.2.2) gives: If-Match, else
// If-Unmodified-Since (412 when false); If-None-Match (304 for GET and HEAD, else 412, when it
// matches), else If-Modified-Since (304, GET and HEAD only); then If-Range decides whether Range
// stays. mtime is in whole seconds, as Last-Modified carries it; 0 means unknown, and the date
// conditions are then ignored. Entity tags are compared with w's "Etag" header, so without one
// only "*" matches. Dates that cannot be read are ignored.
PreconditionResult check_preconditions(const Request& r, const Response& w, std::time_t mtime);

}  // namespace http
