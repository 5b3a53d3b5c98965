#pragma once
// Test helpers that build cookie envelopes by hand, independently of the codec, so tests can
// forge exactly the value a case needs.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

#include "base/encoding.h"

namespace session_test {

// HMAC-SHA256 of message under key, 32 raw bytes.
inline std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// The cookie value for name with time part t and inner part v (already base64, or anything a
// case wants there), signed under key.
inline std::string signed_envelope(std::string_view key, std::string_view name, std::string_view t,
                                   std::string_view v) {
  std::string signed_part = std::string(t) + "|" + std::string(v);
  std::string mac = hmac_sha256(key, std::string(name) + "|" + signed_part);
  return base::base64url_encode(signed_part + "|" + mac);
}

}  // namespace session_test
