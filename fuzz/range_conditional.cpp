// The Range header and the conditional headers of a request for a file.
//
// Input: a byte choosing the method and whether the answer has an ETag, the content's size
// (a decimal line), the answer's ETag (a line), then header lines "Name: value" taken from
// If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since, If-Range and Range.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "fuzz_input.h"
#include "http/byte_range.h"
#include "http/http_time.h"
#include "http/preconditions.h"
#include "http/request.h"
#include "http/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  uint64_t content_size = 0;
  for (char c : in.line()) {
    if (c < '0' || c > '9' || content_size > (UINT64_MAX - 9) / 10) break;
    content_size = content_size * 10 + static_cast<uint64_t>(c - '0');
  }
  std::string_view etag = in.line();

  http::Request r;
  r.method = (mode & 1) ? "GET" : ((mode & 2) ? "HEAD" : "POST");
  while (!in.empty()) {
    std::string_view line = in.line();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    r.headers.add(line.substr(0, colon), value);
  }
  http::Response w;
  if (mode & 4) w.headers.set("Etag", etag);

  // The validators of a file changed at a fixed moment, and one unknown.
  const std::time_t mtime = (mode & 8) ? 0 : 784111777;
  http::PreconditionResult pre = http::check_preconditions(r, w, mtime);
  if (pre.status != 0 && pre.status != 304 && pre.status != 412)
    fuzz::fail("a precondition answer other than 304 or 412");

  http::RangeSet ranges = http::parse_range(r.headers.value("Range"), content_size);
  for (const http::ByteRange& range : ranges.ranges) {
    if (range.length == 0 || range.start >= content_size ||
        range.length > content_size - range.start)
      fuzz::fail("a range outside the content");
    (void)range.content_range(content_size);
  }
  if (ranges.status != http::RangeStatus::ok && !ranges.ranges.empty())
    fuzz::fail("ranges beside a failure");

  // Every date read is one that writes back to the same moment.
  for (const char* name : {"If-Modified-Since", "If-Unmodified-Since", "If-Range"}) {
    std::optional<std::time_t> t = http::parse_http_date(r.headers.value(name));
    if (!t) continue;
    std::optional<std::time_t> again = http::parse_http_date(http::format_http_date(*t));
    if (!again || *again != *t) fuzz::fail("a date that does not survive writing");
  }
  return 0;
}
