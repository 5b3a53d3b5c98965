#pragma once
// Authenticator data (WebAuthn §6.1): the relying party's id hash, the flags, the signature
// counter and, at registration, the attested credential (AAGUID, credential id, COSE key).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace webauthn {

inline constexpr size_t kMaxAuthenticatorDataBytes = 8 * 1024;
inline constexpr size_t kMaxCredentialIdBytes = 1023;

struct AttestedCredential {
  std::string aaguid;          // 16 bytes
  std::string credential_id;   // 1 to kMaxCredentialIdBytes bytes
  std::string public_key;      // the COSE_Key, as the CBOR bytes it came in
};

struct AuthenticatorData {
  static constexpr uint8_t kUserPresent = 0x01;
  static constexpr uint8_t kUserVerified = 0x04;
  static constexpr uint8_t kBackupEligible = 0x08;
  static constexpr uint8_t kBackedUp = 0x10;
  static constexpr uint8_t kAttested = 0x40;
  static constexpr uint8_t kExtensions = 0x80;

  std::string rp_id_hash;  // 32 bytes
  uint8_t flags = 0;
  uint32_t sign_count = 0;
  std::optional<AttestedCredential> attested;  // present exactly when kAttested is set

  bool user_present() const { return flags & kUserPresent; }
  bool user_verified() const { return flags & kUserVerified; }
  bool backup_eligible() const { return flags & kBackupEligible; }
  bool backed_up() const { return flags & kBackedUp; }
};

// The authenticator data of bytes: 37 bytes, the attested credential data when its flag says,
// then the extensions map when its flag says, and nothing more. The COSE key and the
// extensions must be well-formed CBOR (the key is not interpreted here).
base::Result<AuthenticatorData> parse_authenticator_data(std::string_view bytes);

}  // namespace webauthn
