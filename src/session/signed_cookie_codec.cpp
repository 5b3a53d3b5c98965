/*
 * Builds and checks the signed cookie envelope. Encoding stamps the serialised values with a time,
 * base64url-encodes them, appends an HMAC over the cookie name and that signed part, and
 * base64url-encodes the whole. Decoding undoes these steps one by one, and it verifies the MAC
 * before it parses the time or the inner values, so nothing from an unverified cookie is
 * interpreted. Each public call comes as a pair: the short form passes unix_now() to the long
 * form, which can also be called with a fixed time.
 */
#include "session/signed_cookie_codec.h"

#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <optional>

#include "base/encoding.h"
#include "session/value_format.h"

namespace session {

namespace {

constexpr std::string_view kPrefix = "session: ";
// The HMAC-SHA256 output length in raw bytes; mac treats a sum of any other length as failure.
constexpr size_t kMacSize = 32;

base::Error codec_error(std::string_view message) {
  return base::Error::make(std::string(kPrefix) + std::string(message));
}

base::Error caused_error(std::string_view message, const base::Error& cause) {
  return codec_error(std::string(message) + " - caused by: " + cause.text());
}

base::Error too_long_error(size_t length) {
  return codec_error("the value is too long: " + std::to_string(length));
}

// HMAC-SHA256 under key over name "|" signed; nullopt only if OpenSSL refuses.
std::optional<std::string> mac(std::string_view key, std::string_view name, std::string_view signed_part) {
  std::string message;
  message.reserve(name.size() + 1 + signed_part.size());
  message.append(name).append("|").append(signed_part);
  std::string sum = base::hmac_sha256(key, message);
  // Because of this check the slice after the second bar is always compared against exactly 32
  // bytes.
  if (sum.size() != kMacSize) return std::nullopt;
  return sum;
}

std::optional<int64_t> parse_timestamp(std::string_view text) {
  // The leading "+" is dropped by hand because std::from_chars does not accept it, so "+12" parses
  // as 12; a lone "+" becomes empty and is refused by the empty test below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t t = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, t, 10);
  // ec catches values beyond the int64 range, and stop != end refuses trailing bytes such as
  // "12x".
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return t;
}

}  // namespace

const base::Error ErrHashKeyNotSet = codec_error("hash key is not set");
const base::Error ErrValueNotValid = codec_error("the value is not valid");
const base::Error ErrInvalidTimestamp = codec_error("invalid timestamp");
const base::Error ErrExpiredTimestamp = codec_error("expired timestamp");

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<std::string> SignedCookieCodec::encode_cookie_value(std::string_view name,
                                                                 const SessionValues& values) const {
  return encode_cookie_value(name, values, unix_now());
}

base::Result<std::string> SignedCookieCodec::encode_cookie_value(std::string_view name,
                                                                 const SessionValues& values,
                                                                 int64_t now) const {
  base::Result<std::string> r;
  if (key.empty()) {
    r.err = ErrHashKeyNotSet;
    return r;
  }
  // The decimal time and the base64url text never contain "|", so decoding can split at the first
  // two bars.
  std::string envelope = std::to_string(now);
  envelope.append("|").append(base::base64url_encode(serialize_values(values)));
  const std::optional<std::string> sum = mac(key, name, envelope);
  if (!sum) {
    r.err = codec_error("error - caused by: HMAC-SHA256 failed");
    return r;
  }
  envelope.append("|").append(*sum);
  std::string text = base::base64url_encode(envelope);
  // The limit applies to the final text, including base64 growth: every 3 envelope bytes become 4
  // characters.
  if (text.size() > max_length) {
    r.err = too_long_error(text.size());
    return r;
  }
  r.value = std::move(text);
  return r;
}

base::Result<SessionValues> SignedCookieCodec::decode_cookie_value(std::string_view name,
                                                                   std::string_view text) const {
  return decode_cookie_value(name, text, unix_now());
}

base::Result<SessionValues> SignedCookieCodec::decode_cookie_value(std::string_view name,
                                                                   std::string_view text,
                                                                   int64_t now) const {
  base::Result<SessionValues> r;
  if (key.empty()) {
    r.err = ErrHashKeyNotSet;
    return r;
  }
  // Before any work, so an oversized cookie costs nothing.
  if (text.size() > max_length) {
    r.err = too_long_error(text.size());
    return r;
  }
  const base::Result<std::string> outer = base::base64url_decode(text);
  if (outer.err) {
    r.err = caused_error("base64 decode failed", outer.err);
    return r;
  }
  const std::string_view bytes = outer.value;
  const size_t first_bar = bytes.find('|');
  // With no first bar, second_bar stays npos as well, so one test covers both a missing first bar
  // and a missing second bar.
  const size_t second_bar = first_bar == std::string_view::npos ? first_bar : bytes.find('|', first_bar + 1);
  if (second_bar == std::string_view::npos) {
    r.err = ErrValueNotValid;
    return r;
  }
  // The MAC is everything after the second "|" and may itself hold "|" bytes.
  const std::string_view signed_part = bytes.substr(0, second_bar);
  const std::string_view given_mac = bytes.substr(second_bar + 1);
  // The MAC is recomputed over T "|" V exactly as received, before either part is parsed.
  const std::optional<std::string> expected_mac = mac(key, name, signed_part);
  if (!expected_mac || !base::constant_time_equal(*expected_mac, given_mac)) {
    r.err = ErrValueNotValid;
    return r;
  }
  const std::optional<int64_t> stamp = parse_timestamp(bytes.substr(0, first_bar));
  if (!stamp) {
    r.err = ErrInvalidTimestamp;
    return r;
  }
  // A limit below the smallest int64 (an overflowing difference) rejects nothing.
  int64_t oldest = 0;
  // Example: with max_age 2592000 and now 1000000000, oldest is 997408000. A stamp of 997407999 is
  // rejected and 997408000 passes. Stamps later than now always pass.
  if (max_age > 0 && !__builtin_sub_overflow(now, max_age, &oldest) && *stamp < oldest) {
    r.err = ErrExpiredTimestamp;
    return r;
  }
  // The inner base64 lies strictly between the two bars, so its length is second_bar - first_bar -
  // 1.
  const base::Result<std::string> inner =
      base::base64url_decode(bytes.substr(first_bar + 1, second_bar - first_bar - 1));
  if (inner.err) {
    r.err = caused_error("base64 decode failed", inner.err);
    return r;
  }
  base::Result<SessionValues> values = deserialize_values(inner.value);
  if (values.err) {
    r.err = caused_error("error", values.err);
    return r;
  }
  r.value = std::move(values.value);
  return r;
}

}  // namespace session
