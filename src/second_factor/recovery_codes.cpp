/*
 * Makes recovery codes from random bytes, reduces a typed code to one normal form and hashes that
 * form. A code as shown and the same code typed in any accepted way reach the same normal form and
 * so the same hash.
 */
#include "second_factor/recovery_codes.h"

#include <openssl/sha.h>

#include "base/crypto.h"

namespace second_factor {

std::vector<std::string> new_recovery_codes() {
  std::vector<std::string> codes;
  for (size_t i = 0; i < kRecoveryCodeCount; ++i) {
    // 7 random bytes, of which 50 bits are used: 10 symbols of 5 bits.
    std::string random = base::random_bytes(7);
    // A short read gives no codes at all, never codes with fewer random bits.
    if (random.size() != 7) return {};
    uint64_t bits = 0;
    for (unsigned char c : random) bits = (bits << 8) | c;
    std::string code;
    for (int s = 0; s < 10; ++s) {
      if (s == 5) code += '-';
      // Symbols are taken from the low 5 bits first, so the last random byte fills the first
      // symbols; the top 6 of the 56 bits are never used.
      code += kRecoveryAlphabet[bits & 31];
      bits >>= 5;
    }
    codes.push_back(std::move(code));
  }
  return codes;
}

std::string normal_recovery_code(std::string_view typed) {
  // Bounds the work on typed input to 40 characters, hyphens and spaces included.
  if (typed.size() > 40) return {};
  std::string out;
  for (char raw : typed) {
    if (raw == '-' || raw == ' ') continue;
    char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    if (c == 'o') c = '0';
    if (c == 'i' || c == 'l') c = '1';
    // After lower-casing and the look-alike mapping, "u" or any non-alphabet character rejects the
    // whole input. Example: "K7M2P X9Q4T" gives "k7m2px9q4t".
    if (kRecoveryAlphabet.find(c) == std::string_view::npos) return {};
    out += c;
  }
  if (out.size() != 10) return {};
  return out;
}

std::string recovery_code_hash(std::string_view normal) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(normal.data()), normal.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace second_factor
