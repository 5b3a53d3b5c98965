/*
 * Carries out the relying party's checks of registration and authentication. Both ceremonies share
 * two steps: check_client_data on the parsed clientDataJSON and check_authenticator_data on the
 * parsed authenticator data. Registration then decodes the attestation object and parses the
 * attested credential's COSE key. Authentication instead checks the signature with the stored key
 * and then the counter. Each step returns on its first failure, so the order of the checks decides
 * which error a caller sees.
 */
#include "webauthn/ceremony.h"

#include <openssl/sha.h>

#include <algorithm>
#include <optional>
#include <boost/json.hpp>

#include "base/crypto.h"
#include "payment/json.h"
#include "webauthn/base64url.h"
#include "webauthn/cbor.h"
#include "webauthn/cose_key.h"

namespace webauthn {

const base::Error ErrClientData = base::Error::make("client data does not match the ceremony");
const base::Error ErrRpIdHash = base::Error::make("authenticator data is for another relying party");
const base::Error ErrUserFlags = base::Error::make("user presence or verification missing");
const base::Error ErrSignCountWentBack = base::Error::make("signature counter did not increase");

namespace {

constexpr std::size_t kMaxSignatureBytes = 1024;

// Absent and non-string members both yield nullopt, so callers report either one as missing.
std::optional<std::string> string_member(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = o.if_contains(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The checks both ceremonies make of clientDataJSON.
base::Error check_client_data(const Expected& expected, std::string_view json, std::string_view type) {
  auto client = parse_client_data(json);
  if (client.err) return ErrClientData.because(client.err.text());
  if (client.value.type != type) return ErrClientData.because("type " + client.value.type);
  // An empty expected challenge is refused outright, so a ceremony without one cannot match a
  // client that also sent an empty challenge. The comparison takes constant time.
  if (expected.challenge.empty() || !base::constant_time_equal(client.value.challenge, expected.challenge))
    return ErrClientData.because("another challenge");
  // The origin must equal the relying party's origin as an exact string.
  if (client.value.origin != expected.rp.origin) return ErrClientData.because("origin " + client.value.origin);
  if (client.value.cross_origin) return ErrClientData.because("cross-origin");
  return {};
}

// The checks both ceremonies make of authenticator data.
base::Error check_authenticator_data(const Expected& expected, const AuthenticatorData& data) {
  // rpIdHash must be the SHA-256 of the relying party id. User presence is always needed, and
  // verification only when the ceremony asks for it.
  if (!base::constant_time_equal(data.rp_id_hash, sha256(expected.rp.id))) return ErrRpIdHash;
  if (!data.user_present()) return ErrUserFlags.because("user not present");
  if (expected.require_user_verification && !data.user_verified()) return ErrUserFlags.because("user not verified");
  return {};
}

}  // namespace

std::string sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

base::Result<ClientData> parse_client_data(std::string_view json) {
  // The size bound applies before any parsing.
  if (json.size() > kMaxClientDataBytes) return base::Error::make("client data too long");
  auto parsed = payment::parse_json(json);
  if (parsed.err) return base::Error::make("client data is not JSON: " + parsed.err.text());
  const boost::json::object* o = parsed.value.if_object();
  if (!o) return base::Error::make("client data is not an object");
  ClientData out;
  auto type = string_member(*o, "type");
  if (!type) return base::Error::make("client data has no type");
  out.type = *type;
  auto challenge = string_member(*o, "challenge");
  if (!challenge) return base::Error::make("client data has no challenge");
  // The challenge goes through the strict decoder, so a padded challenge is refused rather than
  // compared.
  auto decoded = b64url_decode(*challenge);
  if (decoded.err) return base::Error::make("client data challenge is not base64url");
  out.challenge = std::move(decoded.value);
  auto origin = string_member(*o, "origin");
  if (!origin) return base::Error::make("client data has no origin");
  out.origin = *origin;
  // An absent crossOrigin means false; when present it must be a boolean. Members not named here
  // are ignored.
  if (const boost::json::value* cross = o->if_contains("crossOrigin")) {
    if (!cross->is_bool()) return base::Error::make("client data crossOrigin is not a boolean");
    out.cross_origin = cross->get_bool();
  }
  return base::Result<ClientData>{std::move(out), {}};
}

base::Result<NewCredential> verify_registration(const Expected& expected, std::string_view client_data_json,
                                                std::string_view attestation_object,
                                                const std::vector<int64_t>& algorithms) {
  // Client data is checked before the attestation object is decoded.
  if (base::Error e = check_client_data(expected, client_data_json, "webauthn.create")) return e;
  if (attestation_object.size() > kMaxAttestationObjectBytes) return base::Error::make("attestation object too long");
  // cbor_decode requires the object to be one CBOR item with nothing after it.
  auto object = cbor_decode(attestation_object);
  if (object.err) return base::Error::make("attestation object: " + object.err.text());
  const CborValue* fmt = object.value.find("fmt");
  const CborValue* statement = object.value.find("attStmt");
  const CborValue* auth_data = object.value.find("authData");
  if (!fmt || fmt->kind != CborValue::Kind::text || !statement || statement->kind != CborValue::Kind::map ||
      !auth_data || auth_data->kind != CborValue::Kind::bytes)
    return base::Error::make("attestation object: fmt, attStmt or authData missing");
  // "none" carries an empty statement; other formats are taken without checking theirs.
  if (fmt->bytes == "none" && !statement->entries.empty())
    return base::Error::make("attestation object: a \"none\" statement must be empty");
  auto data = parse_authenticator_data(auth_data->bytes);
  if (data.err) return data.err;
  if (base::Error e = check_authenticator_data(expected, data.value)) return e;
  // Registration requires an attested credential, and whether one is present is known only after
  // parsing.
  if (!data.value.attested) return base::Error::make("attestation object: no attested credential");
  const AttestedCredential& c = *data.value.attested;
  auto key = parse_cose_key(c.public_key);
  if (key.err) return key.err;
  // The key's algorithm must be one the caller offered. parse_cose_key has already refused any
  // algorithm it cannot verify.
  if (std::find(algorithms.begin(), algorithms.end(), key.value.alg) == algorithms.end())
    return base::Error::make("credential algorithm not offered");
  NewCredential out;
  out.credential_id = c.credential_id;
  // The COSE key is kept as the bytes the authenticator sent, and verify_assertion parses them
  // again.
  out.public_key = c.public_key;
  out.alg = key.value.alg;
  out.sign_count = data.value.sign_count;
  out.user_verified = data.value.user_verified();
  out.backup_eligible = data.value.backup_eligible();
  out.backed_up = data.value.backed_up();
  out.aaguid = c.aaguid;
  out.format = fmt->bytes;
  return base::Result<NewCredential>{std::move(out), {}};
}

base::Result<Assertion> verify_assertion(const Expected& expected, const StoredCredential& credential,
                                         std::string_view client_data_json, std::string_view authenticator_data,
                                         std::string_view signature) {
  if (base::Error e = check_client_data(expected, client_data_json, "webauthn.get")) return e;
  auto data = parse_authenticator_data(authenticator_data);
  if (data.err) return data.err;
  if (base::Error e = check_authenticator_data(expected, data.value)) return e;
  auto key = parse_cose_key(credential.public_key);
  if (key.err) return key.err;
  // An oversized signature gets the same error as one that fails to verify.
  if (signature.size() > kMaxSignatureBytes) return ErrBadSignature;
  // The signed message is the authenticator data as received, followed by the 32-byte hash of the
  // client data as received. Neither is rebuilt from parsed fields.
  std::string signed_bytes = std::string(authenticator_data) + sha256(client_data_json);
  if (base::Error e = verify_signature(key.value, signed_bytes, signature)) return e;
  // The counter is compared only after the signature verifies. Both zero passes. Stored 5 with
  // presented 6 passes, but presented 5 or 0 fails. Stored 0 with presented 3 passes.
  uint32_t count = data.value.sign_count;
  if ((count != 0 || credential.sign_count != 0) && count <= credential.sign_count)
    return ErrSignCountWentBack.because("stored " + std::to_string(credential.sign_count) + ", presented " +
                                        std::to_string(count));
  // The caller gets the presented count and current flags; nothing here changes the stored
  // credential.
  return base::Result<Assertion>{Assertion{count, data.value.user_verified(), data.value.backed_up()}, {}};
}

}  // namespace webauthn
