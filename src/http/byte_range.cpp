/*
 * Parses a Range header against a known content size into byte ranges, and formats a range as a
 * Content-Range value. parse_range walks the comma-separated items one at a time, clamping each to
 * the content and dropping those that start past it; one malformed item makes the whole header
 * invalid.
 */
#include "http/byte_range.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"

namespace http {

namespace {

// A decimal number of digits only, below 2^63 so that sums of two stay representable.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Stops before v * 10 + 9 could exceed UINT64_MAX / 2, which keeps every accepted value below
    // 2^63.
    if (v > (UINT64_MAX / 2 - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::string ByteRange::content_range(uint64_t size) const {
  // Needs length of at least 1, which every range from parse_range has; {0, 100} with size 1000
  // gives "bytes 0-99/1000".
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

RangeSet parse_range(std::string_view header, uint64_t size) {
  RangeSet out;
  if (header.empty()) return out;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return {RangeStatus::invalid, {}};
  std::string_view rest = header.substr(kUnit.size());
  // Set when an item is unsatisfiable, so only a header whose items all fall outside gives
  // no_overlap; "bytes=," stays ok with no ranges.
  bool dropped = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = base::trim(rest.substr(0, comma));
    if (!item.empty()) {
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return {RangeStatus::invalid, {}};
      std::string_view first = base::trim(item.substr(0, dash));
      std::string_view last = base::trim(item.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the last n bytes.
        std::optional<uint64_t> n = number(last);
        if (!n) return {RangeStatus::invalid, {}};
        // "-0" and any suffix of empty content select nothing.
        uint64_t length = std::min(*n, size);
        if (length == 0) {
          dropped = true;
        } else {
          // With size 1000, "-50" gives {950, 50} and "-5000" takes all 1000 bytes.
          out.ranges.push_back(ByteRange{size - length, length});
        }
      } else {
        std::optional<uint64_t> start = number(first);
        if (!start) return {RangeStatus::invalid, {}};
        if (*start >= size) {
          // Starts past the end: cannot be satisfied, whatever follows the "-".
          dropped = true;
        } else if (last.empty()) {
          out.ranges.push_back(ByteRange{*start, size - *start});
        } else {
          std::optional<uint64_t> end = number(last);
          if (!end || *end < *start) return {RangeStatus::invalid, {}};
          // With size 1000, "900-2000" becomes end 999 and the range {900, 100}.
          if (*end >= size) end = size - 1;
          out.ranges.push_back(ByteRange{*start, *end - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (dropped && out.ranges.empty()) out.status = RangeStatus::no_overlap;
  return out;
}

}  // namespace http
