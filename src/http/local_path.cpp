/*
 * Decides by byte checks alone whether a redirect target stays a path on this site.
 */
#include "http/local_path.h"

namespace http {

bool is_local_path(std::string_view target) {
  constexpr size_t kMaxLength = 1024;
  if (target.empty() || target.size() > kMaxLength || target[0] != '/') return false;
  if (target.find("//") != std::string_view::npos) return false;
  for (char c : target) {
    auto b = static_cast<unsigned char>(c);
    // Refuses control bytes and the blank (0x20 and below), DEL, and every non-ASCII byte.
    if (b <= 0x20 || b >= 0x7f || c == '\\') return false;
  }
  return true;
}

}  // namespace http
