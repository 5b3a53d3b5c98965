// COSE public keys into OpenSSL keys, and a signature check with each key that parses.
//
// Input: a byte giving the length of the signature, the signature, then the COSE_Key bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "webauthn/cose_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t signature_size = in.byte();
  std::string_view rest = in.rest();
  const std::string_view signature = rest.substr(0, signature_size);
  const std::string_view key_bytes = rest.substr(signature.size());
  auto key = webauthn::parse_cose_key(key_bytes);
  if (key.err) return 0;
  if (!key.value.key) fuzz::fail("a parsed key without a key");
  if (!webauthn::supported_algorithm(key.value.alg)) fuzz::fail("a key of an algorithm not offered");
  (void)webauthn::verify_signature(key.value, key_bytes, signature);
  return 0;
}
