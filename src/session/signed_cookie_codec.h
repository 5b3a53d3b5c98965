#pragma once
// The signed-cookie codec: a session's values travel in a cookie value that anyone can read
// but nobody without the key can change. The value is signed with HMAC-SHA256, not encrypted.
//
// Envelope, for cookie name N and the serialised values S (see value_format.h):
//   V      = base64url(S), padded
//   T      = the signing time, seconds since 1970, in decimal
//   MAC    = HMAC-SHA256(key, N "|" T "|" V), 32 raw bytes
//   cookie = base64url(T "|" V "|" MAC), padded
// N is signed but not carried, so a value made for one cookie name never verifies under
// another.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "session/session_value.h"

namespace session {

// The codec's errors that carry no detail, made once and compared by identity. The other
// codec errors ("the value is too long", "base64 decode failed", "error") carry a length or
// a cause and are made where they occur. Every codec error's text begins with "session: ".
extern const base::Error ErrHashKeyNotSet;    // "session: hash key is not set"
extern const base::Error ErrValueNotValid;    // "session: the value is not valid"
extern const base::Error ErrInvalidTimestamp; // "session: invalid timestamp"
extern const base::Error ErrExpiredTimestamp; // "session: expired timestamp"

// The current time in whole seconds since 1970-01-01 00:00:00 UTC.
int64_t unix_now();

struct SignedCookieCodec {
  // The HMAC key. Empty puts the codec in its failed state: every call gives ErrHashKeyNotSet.
  std::string key;
  // The longest cookie value, in characters, that is written or accepted.
  size_t max_length = 4096;
  // Seconds a value stays valid after its signing time; 0 means no age test at all, so
  // values of any time, also later than this clock, are accepted.
  int64_t max_age = 2592000;

  // The signed cookie value for name holding values, stamped with the current time. Fails with
  // ErrHashKeyNotSet, or "the value is too long: L" when the result exceeds max_length.
  base::Result<std::string> encode_cookie_value(std::string_view name,
                                                const SessionValues& values) const;
  // As above, stamped with now (seconds since 1970).
  base::Result<std::string> encode_cookie_value(std::string_view name, const SessionValues& values,
                                                int64_t now) const;

  // The values in a cookie value text that arrived under name. The checks run in this order
  // and the first failure ends the decoding: key set (ErrHashKeyNotSet); length at most
  // max_length ("the value is too long: L"); text is padded base64url ("base64 decode failed
  // - caused by: ..."); three "|"-separated parts (ErrValueNotValid); MAC matches, compared in
  // constant time (ErrValueNotValid); time part is a signed 64-bit decimal
  // (ErrInvalidTimestamp); not older than a positive max_age (ErrExpiredTimestamp); inner part
  // is padded base64url ("base64 decode failed - caused by: ..."); inner bytes deserialise
  // ("error - caused by: ..."). On failure the values are empty.
  base::Result<SessionValues> decode_cookie_value(std::string_view name, std::string_view text) const;
  // As above, judging the age against now (seconds since 1970).
  base::Result<SessionValues> decode_cookie_value(std::string_view name, std::string_view text,
                                                  int64_t now) const;
};

}  // namespace session
