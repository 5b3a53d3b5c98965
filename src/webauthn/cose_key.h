#pragma once
// COSE public keys (RFC 9052/9053) of WebAuthn credentials, as OpenSSL keys: EC2 P-256 with
// ES256 (-7), OKP Ed25519 with EdDSA (-8) and RSA with RS256 (-257). Nothing else is accepted.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "webauthn/cbor.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace webauthn {

inline constexpr int64_t kAlgES256 = -7;
inline constexpr int64_t kAlgEdDSA = -8;
inline constexpr int64_t kAlgRS256 = -257;

// Whether alg is one of the three above.
bool supported_algorithm(int64_t alg);

struct PublicKey {
  int64_t alg = 0;
  std::shared_ptr<EVP_PKEY> key;  // never null in a key that parsed
};

// The key of a COSE_Key map (already decoded).
base::Result<PublicKey> parse_cose_key(const CborValue& map);
// The key of COSE_Key bytes (one CBOR map, nothing after it).
base::Result<PublicKey> parse_cose_key(std::string_view cbor_bytes);

// Success when signature is key's valid signature of data under its algorithm (ES256: a
// DER-encoded ECDSA signature over SHA-256; EdDSA: pure Ed25519; RS256: PKCS #1 v1.5 over
// SHA-256); ErrBadSignature otherwise.
base::Error verify_signature(const PublicKey& key, std::string_view data, std::string_view signature);

extern const base::Error ErrBadSignature;

}  // namespace webauthn
