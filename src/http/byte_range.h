#pragma once
// The Range request header in its "bytes=" unit, and the ranges it asks for.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;

  // The Content-Range value for this range of a representation of size bytes:
  // "bytes 0-99/1000".
  std::string content_range(uint64_t size) const;
};

enum class RangeStatus {
  ok,          // ranges holds what was asked (empty when the header is empty)
  invalid,     // not a valid "bytes=" range set
  no_overlap,  // valid, but no range starts inside the content
};

struct RangeSet {
  RangeStatus status = RangeStatus::ok;
  std::vector<ByteRange> ranges;
};

// Reads a Range header value for content of size bytes: "bytes=" then comma-separated
// "a-b" (b clamped to the last byte), "a-" (to the end) and "-n" (the last n bytes, all of them
// when n exceeds the size). Blanks around items are allowed and empty items skipped. Ranges
// starting at or past the end are dropped; when that leaves none the result is no_overlap, as it
// is for "-0". A b below a, a missing "-", a non-digit or a number too large gives invalid.
RangeSet parse_range(std::string_view header, uint64_t size);

}  // namespace http
