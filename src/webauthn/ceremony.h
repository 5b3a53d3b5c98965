#pragma once
// The relying party's checks of the two WebAuthn ceremonies (Level 3, §7.1 registration and
// §7.2 authentication), on bytes already taken out of the browser's JSON. Attestation is not
// checked: "none" is what is asked for, and any other format is accepted without looking at its
// statement. Every failure is a value; the named ones below say what a caller may want to tell
// apart.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webauthn/authenticator_data.h"
#include "webauthn/relying_party.h"

namespace webauthn {

// clientDataJSON does not answer this ceremony: wrong type, challenge or origin.
extern const base::Error ErrClientData;
// The authenticator data was made for another relying party id.
extern const base::Error ErrRpIdHash;
// The user was not present, or not verified where that was required.
extern const base::Error ErrUserFlags;
// The signature counter did not move forward: the authenticator may have been cloned.
extern const base::Error ErrSignCountWentBack;
// Anything the credential's key or signature refuses (see cose_key.h's ErrBadSignature).

struct ClientData {
  std::string type;       // "webauthn.create" or "webauthn.get"
  std::string challenge;  // decoded bytes
  std::string origin;
  bool cross_origin = false;
};

inline constexpr size_t kMaxClientDataBytes = 4 * 1024;

// The fields of clientDataJSON (UTF-8 JSON); the challenge is decoded from base64url.
base::Result<ClientData> parse_client_data(std::string_view json);

// What one ceremony expects.
struct Expected {
  RelyingParty rp;
  std::string challenge;             // the bytes the server issued
  bool require_user_verification = false;
};

// A credential that passed registration, ready to be stored.
struct NewCredential {
  std::string credential_id;
  std::string public_key;  // COSE_Key bytes
  int64_t alg = 0;
  uint32_t sign_count = 0;
  bool user_verified = false;
  bool backup_eligible = false;
  bool backed_up = false;
  std::string aaguid;
  std::string format;  // the attestation statement format, "none" mostly
};

inline constexpr size_t kMaxAttestationObjectBytes = 16 * 1024;

// Registration: clientDataJSON of type "webauthn.create", the expected challenge and origin;
// the attestation object's authenticator data for the relying party id, user present (and
// verified when required), an attested credential whose key is one of algorithms.
base::Result<NewCredential> verify_registration(const Expected& expected, std::string_view client_data_json,
                                                std::string_view attestation_object,
                                                const std::vector<int64_t>& algorithms);

// A stored credential, as the assertion needs it.
struct StoredCredential {
  std::string public_key;  // COSE_Key bytes
  uint32_t sign_count = 0;
};

struct Assertion {
  uint32_t sign_count = 0;
  bool user_verified = false;
  bool backed_up = false;
};

// Authentication: clientDataJSON of type "webauthn.get", challenge and origin; authenticator
// data for the relying party id, user present (and verified when required); the signature over
// authenticatorData || SHA-256(clientDataJSON) with the stored key; a counter that moved
// forward when either it or the stored one is not zero (ErrSignCountWentBack otherwise).
base::Result<Assertion> verify_assertion(const Expected& expected, const StoredCredential& credential,
                                         std::string_view client_data_json, std::string_view authenticator_data,
                                         std::string_view signature);

// SHA-256 of data, 32 raw bytes.
std::string sha256(std::string_view data);

}  // namespace webauthn
