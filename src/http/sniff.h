#pragma once
#include <string>
#include <string_view>

namespace http {
// The content type of data from its first 512 bytes, by the WHATWG MIME sniffing algorithm
// ("text/html; charset=utf-8" for an HTML document, "application/octet-stream" when unknown).
std::string detect_content_type(std::string_view data);
}  // namespace http
