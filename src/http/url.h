#pragma once
// Percent-encoding of URL parts: paths as they go into "Location" headers and links, query
// components as forms send them.

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The path with every byte escaped that may not stand in a URL path: everything except letters,
// digits, "-_.~" and "$&+,/:;=@". A "?" is escaped so that it cannot start a query.
std::string escape_path(std::string_view path);

// The text escaped for use as one query key or value: a blank becomes "+", everything but
// letters, digits and "-_.~" becomes %XX.
std::string query_escape(std::string_view text);

// Decodes %XX escapes and, when plus_is_space, "+" as a blank. Gives nothing when a "%" is not
// followed by two hexadecimal digits. Decoded bytes are kept as they are, UTF-8 or not.
std::optional<std::string> unescape(std::string_view text, bool plus_is_space);

// Every byte of 0x80 and above written as %XX, the rest unchanged: makes a header value of a
// URL that holds raw UTF-8.
std::string hex_escape_non_ascii(std::string_view text);

}  // namespace http
