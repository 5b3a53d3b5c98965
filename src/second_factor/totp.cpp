/*
 * Computes HOTP and TOTP codes with HMAC-SHA-1 through OpenSSL, checks a code against the time
 * steps around now, and converts keys to and from RFC 4648 base32 for the otpauth URI. totp
 * reduces a moment to a time step and hands that step to hotp as the counter. matching_step calls
 * hotp once for each candidate step. new_key, base32_encode and otpauth_uri build the enrolment
 * text, and base32_decode turns such text back into key bytes.
 */
#include "second_factor/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/crypto.h"

namespace second_factor {
namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Example: a space (0x20) becomes "%20" and "@" (0x40) becomes "%40".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string hotp(std::string_view key, uint64_t counter, int digits) {
  if (digits < 6 || digits > 8) return {};
  unsigned char message[8];
  // The counter is written big-endian: counter 1 becomes seven zero bytes and then 01.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // An HMAC-SHA-1 is 20 bytes, so any other length counts as failure.
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message, sizeof message, mac, &mac_len) ||
      mac_len != 20)
    return {};
  // Dynamic truncation: the low 4 bits of the last byte pick an offset from 0 to 15, so offset + 3
  // stays inside the 20 bytes. The top bit is masked so the value fits in 31 bits.
  int offset = mac[19] & 0x0f;
  uint32_t value = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                   (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(value % modulus);
  // Example: a value of 42 with 6 digits gives "000042". With at most 8 digits, the modulus 10^8
  // fits in uint32_t.
  return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

// Negative moments give step 0 rather than a negative step. Example: 59 s gives step 1, and 60 s
// gives step 2.
int64_t time_step(int64_t unix_seconds) { return unix_seconds < 0 ? 0 : unix_seconds / kStepSeconds; }

std::string totp(std::string_view key, int64_t unix_seconds, int digits) {
  return hotp(key, static_cast<uint64_t>(time_step(unix_seconds)), digits);
}

bool is_code_shape(std::string_view text) {
  if (text.size() != static_cast<size_t>(kDigits)) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<int64_t> matching_step(std::string_view key, std::string_view code, int64_t now_step) {
  if (!is_code_shape(code)) return std::nullopt;
  std::optional<int64_t> found;
  // Every candidate is computed and compared, whichever matches.
  for (int64_t step = now_step - 1; step <= now_step + 1; ++step) {
    // Near step 0 the candidate before it is skipped.
    if (step < 0) continue;
    std::string expected = hotp(key, static_cast<uint64_t>(step));
    // A failed HMAC ends the check with no match.
    if (expected.empty()) return std::nullopt;
    // !found is tested only after the comparison, so when two steps share a code the earliest is
    // kept.
    if (base::constant_time_equal(expected, code) && !found) found = step;
  }
  return found;
}

std::string base32_encode(std::string_view bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Only the unread low bits matter; no more than 12 are pending, so the bits shifted out of
    // uint32_t were all used already.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right. Example: the single byte 0xFF gives "7",
  // then 111 padded to 11100 gives "4", so the text is "74".
  if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
  return out;
}

base::Result<std::string> base32_decode(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char raw : text) {
    // Spaces and "=" are skipped wherever they appear, not only at the end.
    if (raw == ' ' || raw == '=') continue;
    char c = (raw >= 'a' && raw <= 'z') ? static_cast<char>(raw - 'a' + 'A') : raw;
    size_t value = kBase32.find(c);
    if (value == std::string_view::npos) return base::Error::make("base32: not a base32 character");
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Leftover bits under a byte must be zero. Example: "74" decodes to 0xFF with two zero bits left
  // over, while "77" fails.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return base::Error::make("base32: trailing bits are not zero");
  return base::Result<std::string>{std::move(out), {}};
}

std::string otpauth_uri(std::string_view issuer, std::string_view account, std::string_view key) {
  // The issuer appears both in the label and as a parameter. The colon joining issuer and account
  // stays literal, while a colon inside either name becomes %3A.
  return "otpauth://totp/" + percent_encode(issuer) + ":" + percent_encode(account) +
         "?secret=" + base32_encode(key) + "&issuer=" + percent_encode(issuer) +
         "&algorithm=SHA1&digits=" + std::to_string(kDigits) + "&period=" + std::to_string(kStepSeconds);
}

std::string new_key() { return base::random_bytes(kKeyBytes); }

}  // namespace second_factor
