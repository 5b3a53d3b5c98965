#pragma once
// Paths of this site that may be sent back to as they came from a request ("?next=/subscribe"):
// never a way to another host.

#include <string_view>

namespace http {

// Whether target is a path on this site, with an optional query: it starts with one "/", holds
// no "//" and no backslash (browsers read "//host" and "/\host" as another host, and turn "\"
// into "/"), no scheme before it, only printable ASCII without blanks (browsers drop tabs and
// line breaks, which could join two slashes), and is at most 1024 bytes long.
bool is_local_path(std::string_view target);

}  // namespace http
