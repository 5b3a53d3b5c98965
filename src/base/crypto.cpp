/*
 * Thin wrappers over OpenSSL for HMAC-SHA256, constant-time comparison, random bytes and SHA-256
 * in hex. Failures come back as an empty string rather than as an error.
 */
#include "base/crypto.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

namespace base {

std::string hmac_sha256(std::string_view key, std::string_view data) {
  // HMAC takes the key length as an int, so a longer key gives an empty result rather than a
  // shortened key.
  if (key.size() > static_cast<size_t>(INT_MAX)) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const unsigned char kEmpty = 0;  // HMAC wants a valid pointer even for no key
  const void* k = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &length) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // A request for 0 bytes returns an empty string without calling RAND_bytes.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return {};
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char c : digest) {
    // The high nibble comes first, so byte 0xa5 gives "a5".
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace base
