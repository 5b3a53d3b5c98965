/*
 * Percent-encodes and decodes URL pieces. unreserved and path_safe decide which bytes pass through
 * as they are. append_escaped writes any other byte as "%" followed by two uppercase hex digits.
 * Each public function reserves the input's size and builds its output in one pass.
 */
#include "http/url.h"

#include "base/strings.h"

namespace http {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool path_safe(unsigned char c) {
  if (unreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

void append_escaped(std::string& out, unsigned char c) {
  out.push_back('%');
  // The high and low four bits each index kHex. For example, byte 0xE9 becomes "%E9".
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string escape_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (path_safe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

// For example, "a b&c" becomes "a+b%26c". A literal "+" is escaped as "%2B" because it is not
// unreserved.
std::string query_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Fewer than two characters follow the "%". For example, "ab%4" fails.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = base::hex_digit_value(text[i + 1]);
      int lo = base::hex_digit_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Decoded bytes are not examined again. "%2B" stays "+" even when plus_is_space, and "%00"
      // yields a NUL byte.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string hex_escape_non_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Controls and blanks below 0x80 are copied unchanged, so only bytes of 0x80 and above are
    // escaped.
    if (c >= 0x80) {
      append_escaped(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace http
