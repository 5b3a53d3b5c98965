// Lexical cleaning of paths, as the router and the file server use it on request paths.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "http/path.h"

namespace {

// Whether path is in its shortest form: no empty or "." segments, ".." only in front of a
// relative path, no trailing slash (unless keep_trailing_slash), "/" or "." for nothing.
bool is_clean(std::string_view path, bool keep_trailing_slash) {
  if (path == "/" || path == ".") return true;
  const bool rooted = path.starts_with("/");
  if (rooted) path.remove_prefix(1);
  if (keep_trailing_slash && path.ends_with("/")) path.remove_suffix(1);
  bool named = false;  // a segment other than ".." was seen
  for (;;) {
    size_t end = path.find('/');
    std::string_view segment = path.substr(0, end);
    if (segment.empty() || segment == ".") return false;
    if (segment == "..") {
      if (rooted || named) return false;
    } else {
      named = true;
    }
    if (end == std::string_view::npos) return true;
    path.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string cleaned = http::clean(path);
  if (!is_clean(cleaned, false)) fuzz::fail("clean left a path that is not in its shortest form");
  if (http::clean(cleaned) != cleaned) fuzz::fail("clean is not idempotent");

  std::string routed = http::clean_path(path);
  if (routed.empty() || routed[0] != '/') fuzz::fail("clean_path not rooted");
  if (!is_clean(routed, true)) fuzz::fail("clean_path left a dot or empty segment");
  if (http::clean_path(routed) != routed) fuzz::fail("clean_path is not idempotent");

  (void)http::base_name(path);
  std::string_view dir = http::dir_name(path);
  if (!path.starts_with(dir)) fuzz::fail("dir_name is not a prefix");
  return 0;
}
