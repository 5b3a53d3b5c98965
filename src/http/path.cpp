#include "http/path.h"

namespace http {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  // Most paths are clean already: copied as they are (a trailing slash dropped).
  if (is_clean_path(p)) return std::string(p.size() > 1 && p.back() == '/' ? p.substr(0, p.size() - 1) : p);
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Where ".." may no longer back up: past the root, or past leading ".." of a relative path.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool is_clean_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;  // of the segment
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    // An empty segment is a doubled slash, unless it is the end of the path (a trailing slash).
    if ((segment.empty() && end != path.size()) || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string clean_path(std::string_view path) {
  if (path.empty()) return "/";
  if (is_clean_path(path)) return std::string(path);
  std::string rooted;
  if (path[0] != '/') {
    rooted.reserve(path.size() + 1);
    rooted.push_back('/');
    rooted.append(path);
    path = rooted;
  }
  std::string out = clean(path);
  if (path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string_view base_name(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

std::string_view dir_name(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash + 1);
}

}  // namespace http
