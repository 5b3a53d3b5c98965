#pragma once
// The browser's JSON forms of the two ceremonies: the options the server sends (the shapes
// PublicKeyCredential.parseCreationOptionsFromJSON and parseRequestOptionsFromJSON read) and the
// responses it gets back (the shape of PublicKeyCredential.toJSON()), binary fields in unpadded
// base64url.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webauthn/relying_party.h"

namespace webauthn {

// The longest response body read.
inline constexpr size_t kMaxResponseJsonBytes = 64 * 1024;
// How long the browser is asked to wait for the member, in milliseconds.
inline constexpr int64_t kCeremonyTimeoutMs = 5 * 60 * 1000;
// The algorithms offered, in order of preference.
inline const std::vector<int64_t> kOfferedAlgorithms = {-7, -8, -257};

struct KnownCredential {
  std::string id;                       // bytes
  std::vector<std::string> transports;  // as the browser reported them
};

struct CreationOptions {
  std::string challenge;     // bytes
  std::string user_id;       // bytes, the user handle
  std::string user_name;
  std::string display_name;
  std::vector<KnownCredential> exclude;
};

// {"rp": {...}, "user": {...}, "challenge": ..., "pubKeyCredParams": [...], "timeout": ...,
//  "excludeCredentials": [...], "authenticatorSelection": {"residentKey": "required",
//  "requireResidentKey": true, "userVerification": "preferred"}, "attestation": "none"}
std::string creation_options_json(const RelyingParty& rp, const CreationOptions& options);

struct RequestOptions {
  std::string challenge;  // bytes
  std::vector<KnownCredential> allow;  // empty: any discoverable credential of this site
  std::string user_verification = "required";
};

// {"challenge": ..., "timeout": ..., "rpId": ..., "allowCredentials": [...], "userVerification": ...}
std::string request_options_json(const RelyingParty& rp, const RequestOptions& options);

struct RegistrationResponse {
  std::string id;  // raw credential id
  std::string client_data_json;
  std::string attestation_object;
  std::vector<std::string> transports;  // only the known names, at most 8
};

struct AuthenticationResponse {
  std::string id;  // raw credential id
  std::string client_data_json;
  std::string authenticator_data;
  std::string signature;
  std::string user_handle;  // empty when the browser gave none
};

base::Result<RegistrationResponse> parse_registration_response(std::string_view json);
base::Result<AuthenticationResponse> parse_authentication_response(std::string_view json);

}  // namespace webauthn
