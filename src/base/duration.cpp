/*
 * Reads a duration as leading digits followed by an optional one-letter unit, capped at ten years.
 */
#include "base/duration.h"

#include <string>

namespace base {

Result<std::chrono::seconds> parse_duration(std::string_view text) {
  auto bad = [&](const char* why) {
    return Result<std::chrono::seconds>{{}, Error::make("invalid duration \"" + std::string(text) + "\": " + why)};
  };
  size_t digits = 0;
  int64_t n = 0;
  constexpr int64_t kMaxSeconds = 10LL * 366 * 24 * 3600;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    n = n * 10 + (text[digits] - '0');
    // Checking the cap after each digit keeps n far from int64 overflow. The cap is 10 × 366 days,
    // which is 316224000 seconds.
    if (n > kMaxSeconds) return bad("too long");
    ++digits;
  }
  if (digits == 0) return bad("a whole number of seconds or a number with s, m, h or d");
  std::string_view unit = text.substr(digits);
  int64_t scale = 0;
  if (unit.empty() || unit == "s") scale = 1;
  else if (unit == "m") scale = 60;
  else if (unit == "h") scale = 3600;
  else if (unit == "d") scale = 86400;
  else return bad("the unit is not one of s, m, h, d");
  // For example, "15m" gives n 15 and scale 60, which is 900 seconds.
  if (n * scale > kMaxSeconds) return bad("too long");
  return {std::chrono::seconds(n * scale), {}};
}

}  // namespace base
