#pragma once
// Lexical processing of slash-separated paths: nothing here looks at the file system.

#include <string>
#include <string_view>

namespace http {

// The shortest path naming the same place by lexical processing alone: repeated slashes
// joined, "." segments dropped, each ".." removing the segment before it (a ".." at the root of
// a rooted path is dropped), no trailing slash except for the root. "" gives ".".
std::string clean(std::string_view path);

// The clean form of an absolute slash-separated path as the router uses it: a "/" put in front
// when missing, cleaned as clean() does, a trailing slash kept; "" gives "/".
std::string clean_path(std::string_view path);

// Whether clean_path(path) == path, found without making it: rooted, and no empty (but a
// trailing), "." or ".." segment.
bool is_clean_path(std::string_view path);

// The last segment of the path, trailing slashes ignored: "/a/b/" gives "b", "/" gives "/",
// "" gives ".".
std::string_view base_name(std::string_view path);

// Everything up to and including the last slash: "/a/b" gives "/a/", "b" gives "".
std::string_view dir_name(std::string_view path);

}  // namespace http
