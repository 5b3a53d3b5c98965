#pragma once
// Secrets stored so that a copy of the database alone does not give them away: AES-256-GCM under
// a key derived from the SECRETS_KEY setting, bound to the row they belong to.
//
// Key:    HKDF-SHA256(ikm = SECRETS_KEY, salt = none, info = "members second factor secrets v1"), 32 bytes
// Sealed: 0x01 (the layout's version) || nonce (12 random bytes) || ciphertext || tag (16 bytes)
// The associated data is the owning account's id in decimal ("42"), so a sealed value copied to
// another account's row does not open.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace second_factor {

// The shortest SECRETS_KEY accepted, in bytes.
inline constexpr size_t kMinSecretsKeyBytes = 32;

class SecretBox {
 public:
  // A box with no key: every seal and open fails with ErrNoSecretsKey.
  SecretBox() = default;
  // A box keyed from secrets_key (the setting's bytes as given). Fails on a key shorter than
  // kMinSecretsKeyBytes or when the derivation fails.
  static base::Result<SecretBox> from_setting(std::string_view secrets_key);

  bool has_key() const { return !key_.empty(); }

  // plaintext sealed for the account's row.
  base::Result<std::string> seal(std::string_view plaintext, int32_t account_id) const;
  // The plaintext of sealed, or an error when it was changed, made for another account, or
  // under another key.
  base::Result<std::string> open(std::string_view sealed, int32_t account_id) const;

  // A key derived for another use (its own HKDF info label), e.g. for keyed hashes.
  base::Result<std::string> derive(std::string_view label) const;

 private:
  std::string key_;   // 32 bytes, derived
  std::string ikm_;   // the setting, for derive()
};

// "SECRETS_KEY is not set"
extern const base::Error ErrNoSecretsKey;
// "a sealed secret does not open"
extern const base::Error ErrSealBroken;

// HKDF-SHA256 of ikm with no salt and the info label, n bytes; empty if OpenSSL refuses.
std::string hkdf_sha256(std::string_view ikm, std::string_view info, size_t n);

}  // namespace second_factor
