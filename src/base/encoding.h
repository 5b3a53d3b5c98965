#pragma once
// Binary-to-text encodings: base64 (RFC 4648) in its URL-safe padded form and its standard
// unpadded form, and hexadecimal. The decoders are strict: they accept exactly the texts that
// the matching encoder can produce, so a text has one decoding and a decoding has one text.

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The bytes in base64 with the URL-safe alphabet ("-" and "_"), padded with "=" to a multiple
// of four characters.
std::string base64url_encode(std::string_view bytes);

// The bytes of a padded URL-safe base64 text. Fails when the length is not a multiple of four,
// a character lies outside the alphabet, "=" stands anywhere but in the last one or two places,
// or the spare low bits of the last data character are not zero. The error names the offset of
// the first offending character.
Result<std::string> base64url_decode(std::string_view text);

// The bytes in base64 with the standard alphabet ("+" and "/") and no padding.
std::string base64_raw_std_encode(std::string_view bytes);

// The bytes of an unpadded standard base64 text. Fails on any "=", any character outside the
// alphabet, a length that leaves a single character in the last group, or spare low bits of the
// last character that are not zero.
Result<std::string> base64_raw_std_decode(std::string_view text);

// The bytes in lower-case hexadecimal, two digits a byte.
std::string hex_encode(std::string_view bytes);

// The bytes of a hexadecimal text, either case of letters. Fails on an odd length or a
// character that is not a hexadecimal digit.
Result<std::string> hex_decode(std::string_view text);

}  // namespace base
