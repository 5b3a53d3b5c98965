#pragma once
// Dates as HTTP headers carry them (Last-Modified, If-Modified-Since, Expires).

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The IMF-fixdate form of a moment in seconds since the epoch, always in GMT:
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::time_t seconds);

// Reads a date in any of the three forms HTTP allows: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT",
// two-digit years 69-99 read as 19xx, the rest as 20xx) and asctime ("Sun Nov  6 08:49:37 1994").
// Gives nothing for anything else, including dates with fields out of range.
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace http
