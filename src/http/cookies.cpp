/*
 * Reads cookie values out of a request's Cookie headers and builds Set-Cookie values, sharing the
 * checks for token names, value bytes, path bytes and domains. Reading skips any pair that fails a
 * check rather than failing the request. Writing drops bad bytes from the value and the path,
 * leaves out an invalid domain or SameSite, and gives an empty string only when the name is not a
 * token.
 */
#include "http/cookies.h"

#include "base/strings.h"
#include "http/http_time.h"

namespace http {

namespace {

bool is_token_char(unsigned char c) {
  // Controls, the space, DEL and every non-ASCII byte are never token characters; the separators
  // below are excluded as well.
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

// Cookie octets plus blank and comma, which browsers send and servers commonly accept.
bool valid_value_byte(unsigned char c) {
  // Because blanks and commas pass here, set_cookie_value puts values holding them in quotes.
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool valid_path_byte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';'; }

bool parse_value(std::string_view raw, std::string_view& out) {
  // Quotes are removed only when both ends hold one and there are at least two bytes, so a lone
  // '"' stays and then fails the byte check.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw)
    if (!valid_value_byte(c)) return false;
  out = raw;
  return true;
}

template <typename Pred>
std::string keep_only(std::string_view s, Pred valid) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s)
    if (valid(c)) out.push_back(static_cast<char>(c));
  return out;
}

bool is_ipv4(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
    ++parts;
    s.remove_prefix(n);
    if (s.empty()) return parts == 4;
    // A fifth part or a trailing dot fails: "1.2.3.4." stops here, and "1.2.3." fails on the empty
    // part after its dot.
    if (s[0] != '.' || parts == 4) return false;
    s.remove_prefix(1);
  }
}

// A host name as a cookie domain may name it: labels of letters, digits, "-" and "_", at most
// 63 bytes each and 255 in all, not starting or ending with "-", not all digits; an optional
// leading dot. An IPv4 address is accepted too.
bool valid_domain(std::string_view d) {
  if (is_ipv4(d)) return true;
  if (d.empty() || d.size() > 255) return false;
  if (d[0] == '.') d.remove_prefix(1);
  if (d.empty()) return false;
  bool non_numeric = false;
  size_t label = 0;
  // Starting as '.' makes a leading '-' fail the same test as a '-' right after a dot.
  char last = '.';
  for (char c : d) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_numeric = true;
      ++label;
    } else if (c >= '0' && c <= '9') {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      non_numeric = true;
      ++label;
    } else if (c == '.') {
      // Rejects empty labels ("a..b") and labels ending in '-'.
      if (last == '.' || last == '-') return false;
      label = 0;
    } else {
      return false;
    }
    if (label > 63) return false;
    last = c;
  }
  // "123.456" fails as all digits, "example.com." for its trailing dot.
  return last != '-' && last != '.' && non_numeric;
}

}  // namespace

std::vector<std::string> cookie_values(const Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (std::string_view line : r.headers.values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = base::trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view key = base::trim(part.substr(0, eq));
      // Names are matched exactly, with case, after trimming.
      if (key != name || !valid_name(key)) continue;
      // A pair without '=' gives an empty value, which is still returned when the name matches.
      std::string_view raw = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      std::string_view value;
      if (!parse_value(raw, value)) continue;
      out.emplace_back(value);
    }
  }
  return out;
}

std::string set_cookie_value(const Cookie& c, std::chrono::system_clock::time_point now) {
  if (!valid_name(c.name)) return {};
  std::string out = c.name;
  out.push_back('=');
  std::string value = keep_only(c.value, valid_value_byte);
  // "a b" is sent as "\"a b\""; a value without blank or comma goes unquoted.
  if (value.find_first_of(" ,") != std::string::npos) {
    out.push_back('"');
    out += value;
    out.push_back('"');
  } else {
    out += value;
  }
  if (!c.path.empty()) {
    out += "; Path=";
    out += keep_only(c.path, valid_path_byte);
  }
  if (!c.domain.empty() && valid_domain(c.domain)) {
    out += "; Domain=";
    // A leading dot is allowed in the attribute but has no meaning: leave it out.
    out += c.domain[0] == '.' ? c.domain.substr(1) : c.domain;
  }
  if (c.max_age > 0) {
    // Past the year 9999 a date no longer fits the header's four-digit year.
    constexpr std::time_t kLatest = 253402300799;
    std::time_t at = 0;
    // An overflowing sum is clamped like a late one, so a huge max_age gives the latest date
    // instead of wrapping.
    if (__builtin_add_overflow(std::chrono::system_clock::to_time_t(now), c.max_age, &at) ||
        at > kLatest)
      at = kLatest;
    out += "; Expires=";
    out += format_http_date(at);
    out += "; Max-Age=";
    // Max-Age keeps the number as given even when Expires was clamped.
    out += std::to_string(c.max_age);
  } else if (c.max_age < 0) {
    out += "; Expires=";
    // One second after the epoch, a date long past, so the browser drops the cookie.
    out += format_http_date(1);
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  // Matched with case: "lax" is left out.
  if (c.same_site == "Lax" || c.same_site == "Strict" || c.same_site == "None") {
    out += "; SameSite=";
    out += c.same_site;
  }
  return out;
}

std::string set_cookie_value(const Cookie& c) {
  return set_cookie_value(c, std::chrono::system_clock::now());
}

}  // namespace http
