/*
 * Formats and parses HTTP dates. Each of the three parsers walks the text with a Reader that
 * demands every name and separator exactly, case-sensitive, with no extra blanks and nothing left
 * over, fills a std::tm, and hands it to to_time, which rejects out-of-range fields and converts
 * with timegm as UTC. parse_http_date tries the forms in turn; format_http_date writes only the
 * IMF-fixdate form.
 */
#include "http/http_time.h"

#include <array>
#include <cstdio>

namespace http {

namespace {

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; each step consumes what it matched or fails.
struct Reader {
  std::string_view s;

  // Consumes the literal only when it matches, so a failed step leaves s as it was.
  bool literal(std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Needs exactly n digits; on failure neither s nor out changes.
  bool digits(size_t n, int& out) {
    if (s.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    out = v;
    return true;
  }
  template <size_t N>
  bool one_of(const std::array<std::string_view, N>& names, int& index) {
    for (size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Reads "hh:mm:ss" as two digits each; ranges are checked later by to_time.
  bool clock(std::tm& t) {
    return digits(2, t.tm_hour) && literal(":") && digits(2, t.tm_min) && literal(":") &&
           digits(2, t.tm_sec);
  }
};

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::optional<std::time_t> to_time(std::tm t) {
  static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = t.tm_year + 1900;
  // tm_mon came from one_of, so it lies within 0-11.
  int days = kMonthDays[t.tm_mon] + (t.tm_mon == 1 && leap(year) ? 1 : 0);
  // Day against the month's length: "29 Feb 2023" is refused, "29 Feb 2024" accepted; a leap
  // second 60 is refused too.
  if (t.tm_mday < 1 || t.tm_mday > days || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 59)
    return std::nullopt;
  // The weekday was read into ignored and timegm does not use tm_wday, so a day name that
  // disagrees with the date is accepted.
  return timegm(&t);
}

std::optional<std::time_t> parse_imf(std::string_view text) {
  Reader r{text};
  std::tm t{};
  int ignored = 0, year = 0;
  if (!r.one_of(kDays, ignored) || !r.literal(", ") || !r.digits(2, t.tm_mday) || !r.literal(" ") ||
      !r.one_of(kMonths, t.tm_mon) || !r.literal(" ") || !r.digits(4, year) || !r.literal(" ") ||
      !r.clock(t) || !r.literal(" GMT") || !r.s.empty())
    return std::nullopt;
  t.tm_year = year - 1900;
  return to_time(t);
}

std::optional<std::time_t> parse_rfc850(std::string_view text) {
  Reader r{text};
  std::tm t{};
  int ignored = 0, year = 0;
  if (!r.one_of(kLongDays, ignored) || !r.literal(", ") || !r.digits(2, t.tm_mday) ||
      !r.literal("-") || !r.one_of(kMonths, t.tm_mon) || !r.literal("-") || !r.digits(2, year) ||
      !r.literal(" ") || !r.clock(t) || !r.literal(" GMT") || !r.s.empty())
    return std::nullopt;
  // Two-digit years: "94" gives 1994, "68" gives 2068.
  t.tm_year = (year >= 69 ? 1900 + year : 2000 + year) - 1900;
  return to_time(t);
}

std::optional<std::time_t> parse_asctime(std::string_view text) {
  Reader r{text};
  std::tm t{};
  int ignored = 0, year = 0;
  if (!r.one_of(kDays, ignored) || !r.literal(" ") || !r.one_of(kMonths, t.tm_mon) ||
      !r.literal(" "))
    return std::nullopt;
  // The day is two digits or a blank and one digit.
  if (r.literal(" ")) {
    if (!r.digits(1, t.tm_mday)) return std::nullopt;
  } else if (!r.digits(2, t.tm_mday)) {
    return std::nullopt;
  }
  if (!r.literal(" ") || !r.clock(t) || !r.literal(" ") || !r.digits(4, year) || !r.s.empty())
    return std::nullopt;
  t.tm_year = year - 1900;
  return to_time(t);
}

}  // namespace

std::string format_http_date(std::time_t seconds) {
  std::tm t{};
  // Breaks the seconds into UTC fields, including the weekday used for the name.
  gmtime_r(&seconds, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[static_cast<size_t>(t.tm_wday)].data(), t.tm_mday,
                kMonths[static_cast<size_t>(t.tm_mon)].data(), t.tm_year + 1900, t.tm_hour,
                t.tm_min, t.tm_sec);
  return buf;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  // The forms differ right after the day name (", " after three letters, ", " after a long name,
  // or a blank), so at most one parser can accept a text and the order affects only speed.
  if (auto t = parse_imf(text)) return t;
  if (auto t = parse_rfc850(text)) return t;
  return parse_asctime(text);
}

}  // namespace http
