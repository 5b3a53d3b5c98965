#pragma once
// The two primitives that signed values need: HMAC-SHA256 and a comparison whose time does not
// depend on where two secrets first differ.

#include <string>
#include <string_view>

namespace base {

// The 32 raw bytes of HMAC-SHA256 under key over data (an empty key is allowed); empty only if
// OpenSSL refuses.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Whether a and b are equal. Different lengths answer at once (a length is no secret); equal
// lengths are compared over every byte with no early exit.
bool constant_time_equal(std::string_view a, std::string_view b);

// n bytes from the operating system's random source (through OpenSSL); empty if it fails.
std::string random_bytes(size_t n);

// SHA-256 of data as 64 lowercase hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace base
