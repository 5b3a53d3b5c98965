#pragma once
// Content codings for static files: which types gain from compression, the gzip and Brotli forms
// of a body, and which coding a request's Accept-Encoding prefers.

#include <optional>
#include <string>
#include <string_view>

namespace http {

enum class Coding { identity, gzip, br };

// "gzip", "br" or "" for identity: the Content-Encoding value.
std::string_view coding_name(Coding c);

// Whether a body of this Content-Type is worth compressing: text, JavaScript, JSON, XML and SVG.
// Formats that are compressed already (images, fonts, archives, media) are not.
bool compressible(std::string_view content_type);

// The body in gzip (RFC 1952) or Brotli (RFC 7932) form; nullopt when the library fails or the
// result would not be smaller than the body.
std::optional<std::string> gzip_compress(std::string_view body);
std::optional<std::string> brotli_compress(std::string_view body);

// The coding to send for an Accept-Encoding header value when the codings marked available
// exist: the one with the highest q-value (Brotli before gzip when equal, "*" standing for any
// not named), identity when none is acceptable or the header is absent. A header that cannot be
// read counts as absent.
Coding preferred_coding(std::string_view accept_encoding, bool have_br, bool have_gzip);

}  // namespace http
