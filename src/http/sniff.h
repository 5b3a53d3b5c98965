#pragma once
// Content sniffing: what a body is, judged from its first bytes.

#include <string>
#include <string_view>

namespace http {

// How many leading bytes detect_content_type looks at.
inline constexpr size_t kSniffLength = 512;

// The content type of data judged from its first kSniffLength bytes by the WHATWG MIME
// sniffing algorithm: "text/html; charset=utf-8" for an HTML document, a type for the common
// image, audio, video, font and archive signatures, "text/plain; charset=..." for text (a BOM
// decides the charset), and "application/octet-stream" when nothing fits. Never empty.
std::string detect_content_type(std::string_view data);

}  // namespace http
