#pragma once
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

}  // namespace base
