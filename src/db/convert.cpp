/*
 * Parses column values that PostgreSQL sends in its text format: whole integers within
 * caller-given bounds, ISO timestamps into system_clock instants, and hex-form bytea into raw
 * bytes. Each parser walks the text with a position index through the small helpers fixed_digits
 * and expect, and rejects anything left over at the end. Every failure returns one of this file's
 * error values.
 */
#include "db/convert.h"

#include <charconv>
#include <limits>

#include "base/strings.h"

namespace db {

namespace {

const base::Error ErrBadInteger = base::Error::make("db: not an integer");
const base::Error ErrIntegerRange = base::Error::make("db: integer out of range");
const base::Error ErrBadTimestamp = base::Error::make("db: malformed timestamp");
const base::Error ErrTimestampRange = base::Error::make("db: timestamp out of range");
const base::Error ErrBadBytea = base::Error::make("db: malformed bytea");

// Reads exactly n digits at pos; false when they are not all digits.
bool fixed_digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // The bounds check comes first so that s[pos + i] stays inside s. On failure neither pos nor out
  // is changed.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Consumes one expected separator. At the end of s it returns false instead of reading past it.
bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

base::Result<int64_t> parse_integer(std::string_view text, int64_t min, int64_t max) {
  int64_t v = 0;
  // from_chars accepts a leading '-' but no '+' and no blanks, so "+5" and " 5" both end as
  // ErrBadInteger.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // This is tested before the format check, so "99999999999999999999" reports a range error rather
  // than "not an integer".
  if (ec == std::errc::result_out_of_range) return {0, ErrIntegerRange};
  // A partial parse such as "12x" stops at 'x', so end falls short of the text's end and the value
  // is rejected.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return {0, ErrBadInteger};
  }
  if (v < min || v > max) return {0, ErrIntegerRange};
  return {v, {}};
}

base::Result<std::chrono::system_clock::time_point> parse_timestamp(std::string_view s) {
  using namespace std::chrono;
  size_t pos = 0;
  // Years run to six digits in PostgreSQL; four or more are written.
  size_t year_digits = 0;
  // Counts the leading digits to learn the year's width: "2024-05-01" gives 4 and "12345-01-01"
  // gives 5.
  while (pos + year_digits < s.size() && s[pos + year_digits] >= '0' && s[pos + year_digits] <= '9') {
    ++year_digits;
  }
  if (year_digits < 4 || year_digits > 6) return ErrBadTimestamp;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!fixed_digits(s, pos, year_digits, y) || !expect(s, pos, '-') ||
      !fixed_digits(s, pos, 2, mo) || !expect(s, pos, '-') || !fixed_digits(s, pos, 2, d)) {
    return ErrBadTimestamp;
  }
  if (pos >= s.size() || (s[pos] != ' ' && s[pos] != 'T')) return ErrBadTimestamp;
  ++pos;
  if (!fixed_digits(s, pos, 2, h) || !expect(s, pos, ':') || !fixed_digits(s, pos, 2, mi) ||
      !expect(s, pos, ':') || !fixed_digits(s, pos, 2, sec)) {
    return ErrBadTimestamp;
  }
  int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    // The first fraction digit is worth 100000 µs, so ".5" gives 500000. For ".123456789" the
    // first six digits give 123456 and the rest are read but dropped.
    int64_t scale = 100000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 6) micros += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++n;
    }
    if (n == 0 || n > 9) return ErrBadTimestamp;
  }
  int offset_seconds = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0, os = 0;
    if (!fixed_digits(s, pos, 2, oh)) return ErrBadTimestamp;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!fixed_digits(s, pos, 2, om)) return ErrBadTimestamp;
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!fixed_digits(s, pos, 2, os)) return ErrBadTimestamp;
      }
    }
    if (oh > 15 || om > 59 || os > 59) return ErrBadTimestamp;
    // For example, "+05:30" gives 19800. It is subtracted below to turn local time into UTC.
    offset_seconds = sign * (oh * 3600 + om * 60 + os);
  }
  if (pos != s.size()) return {{}, ErrBadTimestamp};  // " BC", "infinity", junk
  // Hour 24 and second 60 are refused here, after the whole text has been matched.
  if (h > 23 || mi > 59 || sec > 59) return ErrBadTimestamp;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates that do not exist, such as February 30.
  if (!ymd.ok()) return ErrBadTimestamp;
  // Microseconds since the epoch cover every PostgreSQL year; the clock's own duration
  // (nanoseconds here) covers fewer, hence the check before converting.
  int64_t days = sys_days(ymd).time_since_epoch().count();
  // For example, "1970-01-02 00:00:00+01" has days = 1, so secs = 86400 - 3600 = 82800.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset_seconds;
  using clock_duration = system_clock::duration;
  // The one-second margin on each side leaves room for the added microseconds (under a second)
  // without overflowing the clock's duration.
  constexpr int64_t max_secs =
      duration_cast<seconds>(clock_duration::max()).count() - 1;
  constexpr int64_t min_secs =
      duration_cast<seconds>(clock_duration::min()).count() + 1;
  if (secs > max_secs || secs < min_secs) return ErrTimestampRange;
  auto since_epoch = duration_cast<clock_duration>(seconds(secs) + microseconds(micros));
  return {system_clock::time_point(since_epoch), {}};
}

base::Result<std::string> decode_bytea_hex(std::string_view text) {
  // The length must be even, "\x" plus whole hex pairs; otherwise text[i + 1] would run past the
  // end. "\x" alone decodes to an empty string.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) {
    return ErrBadBytea;
  }
  std::string out;
  out.reserve((text.size() - 2) / 2);
  for (size_t i = 2; i < text.size(); i += 2) {
    int hi = base::hex_digit_value(text[i]), lo = base::hex_digit_value(text[i + 1]);
    // A negative value from hex_digit_value marks a character that is not a hex digit.
    if (hi < 0 || lo < 0) return ErrBadBytea;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return {std::move(out), {}};
}

}  // namespace db
