#pragma once
// Content types of files by the extension of their names.

#include <string_view>

namespace http {

// The content type for a file name's extension ("style.css" gives "text/css; charset=utf-8"),
// the extension compared without regard to letter case; empty when the extension is unknown or
// the name has none. Text types carry "; charset=utf-8".
std::string_view content_type_by_extension(std::string_view filename);

}  // namespace http
