#pragma once
// Small text helpers over ASCII: what the parsers and stores of every folder share.

#include <string>
#include <string_view>
#include <vector>

namespace base {

// The pieces of s between every sep; n separators give n + 1 pieces (empty ones kept).
inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t i = s.find(sep);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

// s without the blanks (space, tab, CR, LF) at its start and end.
inline std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The value of a hexadecimal digit (either case), -1 for any other character.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// c in lower case when it is an ASCII capital; any other byte as it is (UTF-8 untouched).
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// s with its ASCII capitals lowered; other bytes as they are.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether a and b are equal but for the case of ASCII letters.
inline bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// A sentence as it reads after "open <file>: ": its first letter lowered ("No such file" ->
// "no such file"), but not that of an initialism ("EOF", "TLS ...").
inline std::string lower_first_letter(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() == 1 || !(s[1] >= 'A' && s[1] <= 'Z')))
    s[0] = ascii_lower(s[0]);
  return s;
}

}  // namespace base
