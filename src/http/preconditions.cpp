/*
 * Evaluates a request's conditional headers against the response's ETag and a modification time.
 * Each header gets its own helper returning a three-valued Cond, and check_preconditions combines
 * them so that If-Match overrides If-Unmodified-Since and If-None-Match overrides
 * If-Modified-Since, then lets If-Range decide whether Range is kept.
 */
#include "http/preconditions.h"

#include <optional>

#include "base/strings.h"
#include "http/http_time.h"

namespace http {

namespace {

// none means the header is absent or unusable, so it has no say.
enum class Cond { none, yes, no };

// The entity tag at the start of s ("xyz" or W/"xyz") and the rest after it; an empty tag when
// s does not start with a well-formed one.
std::string_view scan_etag(std::string_view s, std::string_view& rest) {
  s = base::trim(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  rest = {};
  if (s.size() - start < 2 || s[start] != '"') return {};
  // Example: `W/"a", "b"` gives the tag `W/"a"`, prefix and quotes included, with rest `, "b"`; a
  // missing closing quote or a byte outside the accepted ranges gives an empty tag.
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool strong_match(std::string_view a, std::string_view b) {
  // A weak tag begins with "W", so only two identical strong tags match; an empty etag never
  // matches.
  return a == b && !a.empty() && a[0] == '"';
}

bool weak_match(std::string_view a, std::string_view b) {
  // Stripping W/ from both sides lets W/"x" match "x".
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags ("*" or tags separated by commas): yes as soon as match accepts
// one (or at "*"), no when the list ends or breaks off.
template <typename Match>
Cond any_tag(std::string_view list, Match match) {
  while (true) {
    list = base::trim(list);
    if (list.empty()) return Cond::no;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return Cond::yes;
    std::string_view rest;
    std::string_view tag = scan_etag(list, rest);
    // A malformed tag ends the walk with no, even if a later tag would have matched.
    if (tag.empty()) return Cond::no;
    if (match(tag)) return Cond::yes;
    list = rest;
  }
}

Cond if_match(const Request& r, std::string_view etag) {
  std::string_view header = r.headers.value("If-Match");
  if (header.empty()) return Cond::none;
  return any_tag(header, [&](std::string_view tag) { return strong_match(tag, etag); });
}

Cond if_none_match(const Request& r, std::string_view etag) {
  std::string_view header = r.headers.value("If-None-Match");
  if (header.empty()) return Cond::none;
  // True when no tag matches.
  Cond matched = any_tag(header, [&](std::string_view tag) { return weak_match(tag, etag); });
  return matched == Cond::yes ? Cond::no : Cond::yes;
}

Cond if_unmodified_since(const Request& r, std::time_t mtime) {
  std::string_view header = r.headers.value("If-Unmodified-Since");
  if (header.empty() || mtime == 0) return Cond::none;
  std::optional<std::time_t> t = parse_http_date(header);
  if (!t) return Cond::none;
  // Holds when the file is not newer: mtime 100 and a header date of 100 give yes.
  return mtime <= *t ? Cond::yes : Cond::no;
}

bool safe_method(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond if_modified_since(const Request& r, std::time_t mtime) {
  if (!safe_method(r)) return Cond::none;
  std::string_view header = r.headers.value("If-Modified-Since");
  if (header.empty() || mtime == 0) return Cond::none;
  std::optional<std::time_t> t = parse_http_date(header);
  if (!t) return Cond::none;
  // The reverse of If-Unmodified-Since: mtime 100 and a date of 100 give no, which the caller
  // turns into 304.
  return mtime <= *t ? Cond::no : Cond::yes;
}

Cond if_range(const Request& r, std::string_view etag, std::time_t mtime) {
  if (!safe_method(r)) return Cond::none;
  std::string_view header = r.headers.value("If-Range");
  if (header.empty()) return Cond::none;
  std::string_view rest;
  std::string_view tag = scan_etag(header, rest);
  if (!tag.empty()) return strong_match(tag, etag) ? Cond::yes : Cond::no;
  // A date in If-Range must equal mtime exactly; with mtime unknown it never holds, so Range is
  // dropped.
  if (mtime == 0) return Cond::no;
  std::optional<std::time_t> t = parse_http_date(header);
  return t && *t == mtime ? Cond::yes : Cond::no;
}

}  // namespace

PreconditionResult check_preconditions(const Request& r, const Response& w, std::time_t mtime) {
  const std::string_view etag = w.headers.value("Etag");
  Cond c = if_match(r, etag);
  // If-Unmodified-Since counts only when If-Match is absent or unusable.
  if (c == Cond::none) c = if_unmodified_since(r, mtime);
  if (c == Cond::no) return {412, {}};

  switch (if_none_match(r, etag)) {
    case Cond::no:
      return {safe_method(r) ? 304 : 412, {}};
    case Cond::none:
      if (if_modified_since(r, mtime) == Cond::no) return {304, {}};
      break;
    case Cond::yes:
      break;
  }

  PreconditionResult out;
  out.range = r.headers.value("Range");
  // Range survives unless If-Range is present and fails; a missing If-Range gives none and keeps
  // it.
  if (!out.range.empty() && if_range(r, etag, mtime) == Cond::no) out.range = {};
  return out;
}

}  // namespace http
