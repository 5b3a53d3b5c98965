#pragma once
// The request-target of a request line (or the :path of an HTTP/2 request) taken apart into the
// fields handlers read.

#include <optional>
#include <string>
#include <string_view>

namespace server {

struct RequestTarget {
  std::string path;       // percent-decoded
  std::string raw_path;   // the escaped path as sent when it is not the canonical escaping of path
  std::string query;      // escaped, without "?"
  std::string authority;  // the host of an absolute-form target, else empty
};

// Takes apart an origin-form target ("/a%20b?x=1") or an absolute-form one
// ("http://example.com/a?x=1"). Nothing for "*", for any other form and for a malformed
// percent-escape in the path: the request gets 400.
std::optional<RequestTarget> parse_request_target(std::string_view target);

}  // namespace server
