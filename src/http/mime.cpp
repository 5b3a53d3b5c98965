/*
 * Maps the extension of a file name to a content type through a constant table sorted by
 * extension. sorted() and the static_assert check that order at compile time, and
 * content_type_by_extension relies on it for a binary search over the lowercased extension. An
 * empty result means no known type.
 */
#include "http/mime.h"

#include <array>
#include <utility>

namespace http {

namespace {

// Sorted by extension, for the binary search below.
constexpr std::array<std::pair<std::string_view, std::string_view>, 35> kTypes{{
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml; charset=utf-8"},
}};

// Strict less-than, so a duplicate extension fails the assert as well as a misplaced one.
constexpr bool sorted() {
  for (size_t i = 1; i < kTypes.size(); ++i)
    if (!(kTypes[i - 1].first < kTypes[i].first)) return false;
  return true;
}
static_assert(sorted(), "kTypes must stay sorted by extension");

}  // namespace

std::string_view content_type_by_extension(std::string_view filename) {
  // Only the last path segment counts: "/a.d/file" has no extension.
  size_t slash = filename.rfind('/');
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  // The last dot wins: "x.tar.gz" gives "gz", and ".css" alone gives "css".
  size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = filename.substr(dot + 1);
  // Longer than any known extension: cannot match, and keeps the buffer below bounded.
  char lower[16];
  // "file." has an empty extension and gets nothing; the longest table entry, "webmanifest", has
  // 11 letters.
  if (ext.empty() || ext.size() > sizeof lower) return {};
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  std::string_view key(lower, ext.size());
  // Lower-bound search: lo ends on the first entry not less than key, so "jpg" lands on its entry
  // while "jp" lands on "jpeg" and fails the equality check below.
  size_t lo = 0, hi = kTypes.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kTypes[mid].first < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < kTypes.size() && kTypes[lo].first == key) return kTypes[lo].second;
  return {};
}

}  // namespace http
