#pragma once
// Authenticator codes: HOTP (RFC 4226) and TOTP (RFC 6238) with HMAC-SHA-1, the key's base32
// text (RFC 4648, no padding) and the otpauth:// URI authenticator apps read from a QR code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace second_factor {

// Seconds per time step and digits of a code, as authenticator apps assume.
inline constexpr int64_t kStepSeconds = 30;
inline constexpr int kDigits = 6;
// Bytes of a new key: 160 bits, the size of an HMAC-SHA-1 output.
inline constexpr size_t kKeyBytes = 20;

// HOTP(key, counter) with `digits` digits (6 to 8), zero-padded; empty if OpenSSL refuses.
std::string hotp(std::string_view key, uint64_t counter, int digits = kDigits);

// The time step of a moment: floor(unix_seconds / 30); negative moments give step 0.
int64_t time_step(int64_t unix_seconds);

// The TOTP code of key at unix_seconds.
std::string totp(std::string_view key, int64_t unix_seconds, int digits = kDigits);

// The step within one step either side of now_step whose code is `code` (6 ASCII digits), the
// earliest first; nothing when no step matches. Compares in constant time.
std::optional<int64_t> matching_step(std::string_view key, std::string_view code, int64_t now_step);

// Whether text is a code's shape: exactly kDigits ASCII digits.
bool is_code_shape(std::string_view text);

// base32 (RFC 4648 alphabet, upper case) without padding.
std::string base32_encode(std::string_view bytes);
// The bytes of a base32 text; case, spaces and padding are ignored. Fails on any other
// character or on trailing bits that are not zero.
base::Result<std::string> base32_decode(std::string_view text);

// otpauth://totp/<issuer>:<account>?secret=<base32>&issuer=<issuer>&algorithm=SHA1&digits=6&period=30
// with label and issuer percent-encoded.
std::string otpauth_uri(std::string_view issuer, std::string_view account, std::string_view key);

// A new random key of kKeyBytes; empty if the random source fails.
std::string new_key();

}  // namespace second_factor
