/*
 * Writes the options JSON taken by the browser's create and get calls, and reads the JSON forms of
 * their responses back into raw bytes. Binary fields travel as unpadded base64url in both
 * directions. Both response parsers start with envelope, which parses the text, checks the type
 * and that id and rawId decode to the same non-empty bytes, and finds the response object.
 * binary_member then decodes each field under its own size bound before the ceremony checks see
 * it.
 */
#include "webauthn/json_forms.h"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>

#include "payment/json.h"
#include "webauthn/authenticator_data.h"
#include "webauthn/base64url.h"
#include "webauthn/ceremony.h"

namespace webauthn {
namespace {

namespace json = boost::json;

// The transports a browser may report; others are dropped.
constexpr std::string_view kTransports[] = {"usb", "nfc", "ble", "smart-card", "hybrid", "internal"};
constexpr size_t kMaxTransports = 8;

// Each credential becomes a public-key descriptor; transports appear only when its list is
// non-empty.
json::array descriptors(const std::vector<KnownCredential>& credentials) {
  json::array out;
  for (const KnownCredential& c : credentials) {
    json::object d;
    d["type"] = "public-key";
    d["id"] = b64url(c.id);
    if (!c.transports.empty()) {
      json::array t;
      for (const std::string& name : c.transports) t.emplace_back(name);
      d["transports"] = std::move(t);
    }
    out.emplace_back(std::move(d));
  }
  return out;
}

base::Error bad(const std::string& why) { return base::Error::make("response JSON: " + why); }

// The decoded base64url string member name of o, bounded to max bytes.
base::Result<std::string> binary_member(const json::object& o, std::string_view name, size_t max, bool required = true) {
  const json::value* v = o.if_contains(name);
  // JSON null counts as absent. An absent optional member returns a default result with no error,
  // which callers take as empty bytes.
  if (!v || v->is_null()) {
    if (required) return bad(std::string(name) + " missing");
    return base::Result<std::string>{};
  }
  if (!v->is_string()) return bad(std::string(name) + " is not a string");
  // The encoded length is capped before decoding at the padded length of max bytes: max 1024 gives
  // (1026 / 3) * 4 = 1368 characters.
  if (v->get_string().size() > (max + 2) / 3 * 4) return bad(std::string(name) + " too long");
  auto bytes = b64url_decode(std::string_view(v->get_string()));
  if (bytes.err) return bad(std::string(name) + " is not base64url");
  return bytes;
}

// The object, its "response" object, and its checked "type" and matching "id"/"rawId".
struct Envelope {
  // Owns the parsed document; response points into it and is usable only while this root lives.
  json::value root;
  const json::object* response = nullptr;
  std::string id;
};

base::Result<Envelope> envelope(std::string_view text) {
  // Bounded before parsing.
  if (text.size() > kMaxResponseJsonBytes) return bad("too long");
  auto parsed = payment::parse_json(text);
  if (parsed.err) return bad("not JSON");
  Envelope e;
  e.root = std::move(parsed.value);
  const json::object* o = e.root.if_object();
  if (!o) return bad("not an object");
  const json::value* type = o->if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "public-key") return bad("type is not public-key");
  auto id = binary_member(*o, "id", kMaxCredentialIdBytes);
  if (id.err) return id.err;
  auto raw_id = binary_member(*o, "rawId", kMaxCredentialIdBytes);
  if (raw_id.err) return raw_id.err;
  // id and rawId must decode to the same bytes, and an empty id is refused under the same message.
  if (id.value != raw_id.value || id.value.empty()) return bad("id and rawId differ");
  const json::value* response = o->if_contains("response");
  if (!response || !response->is_object()) return bad("response missing");
  e.id = std::move(id.value);
  e.response = &response->get_object();
  return base::Result<Envelope>{std::move(e), {}};
}

}  // namespace

std::string creation_options_json(const RelyingParty& rp, const CreationOptions& options) {
  json::object o;
  // The user id and challenge are raw bytes, so they go out as base64url. The algorithms offered
  // come from kOfferedAlgorithms.
  o["rp"] = json::object{{"id", rp.id}, {"name", rp.name}};
  o["user"] = json::object{{"id", b64url(options.user_id)}, {"name", options.user_name},
                           {"displayName", options.display_name}};
  o["challenge"] = b64url(options.challenge);
  json::array params;
  for (int64_t alg : kOfferedAlgorithms) params.emplace_back(json::object{{"type", "public-key"}, {"alg", alg}});
  o["pubKeyCredParams"] = std::move(params);
  o["timeout"] = kCeremonyTimeoutMs;
  o["excludeCredentials"] = descriptors(options.exclude);
  // A discoverable credential is required, user verification is only preferred, and attestation
  // "none" is asked for.
  o["authenticatorSelection"] =
      json::object{{"residentKey", "required"}, {"requireResidentKey", true}, {"userVerification", "preferred"}};
  o["attestation"] = "none";
  return json::serialize(o);
}

std::string request_options_json(const RelyingParty& rp, const RequestOptions& options) {
  json::object o;
  o["challenge"] = b64url(options.challenge);
  o["timeout"] = kCeremonyTimeoutMs;
  o["rpId"] = rp.id;
  o["allowCredentials"] = descriptors(options.allow);
  // The caller's user_verification string is passed through as given.
  o["userVerification"] = options.user_verification;
  return json::serialize(o);
}

base::Result<RegistrationResponse> parse_registration_response(std::string_view text) {
  auto e = envelope(text);
  if (e.err) return e.err;
  RegistrationResponse out;
  out.id = std::move(e.value.id);
  auto client = binary_member(*e.value.response, "clientDataJSON", kMaxClientDataBytes);
  if (client.err) return client.err;
  auto attestation = binary_member(*e.value.response, "attestationObject", kMaxAttestationObjectBytes);
  if (attestation.err) return attestation.err;
  out.client_data_json = std::move(client.value);
  out.attestation_object = std::move(attestation.value);
  // transports is optional and is ignored unless it is an array.
  if (const json::value* t = e.value.response->if_contains("transports"); t && t->is_array()) {
    for (const json::value& name : t->get_array()) {
      // Non-string entries are skipped, as is every entry once eight names are kept. Unknown names
      // and repeats are dropped, keeping first-seen order.
      if (!name.is_string() || out.transports.size() >= kMaxTransports) continue;
      std::string_view n(name.get_string());
      bool known = std::find(std::begin(kTransports), std::end(kTransports), n) != std::end(kTransports);
      if (known && std::find(out.transports.begin(), out.transports.end(), n) == out.transports.end())
        out.transports.emplace_back(n);
    }
  }
  return base::Result<RegistrationResponse>{std::move(out), {}};
}

base::Result<AuthenticationResponse> parse_authentication_response(std::string_view text) {
  auto e = envelope(text);
  if (e.err) return e.err;
  AuthenticationResponse out;
  out.id = std::move(e.value.id);
  auto client = binary_member(*e.value.response, "clientDataJSON", kMaxClientDataBytes);
  if (client.err) return client.err;
  // Each binary field has its own bound; the signature's 1024 equals the limit verify_assertion
  // applies.
  auto data = binary_member(*e.value.response, "authenticatorData", kMaxAuthenticatorDataBytes);
  if (data.err) return data.err;
  auto signature = binary_member(*e.value.response, "signature", 1024);
  if (signature.err) return signature.err;
  // userHandle is optional and at most 64 bytes; absent or null gives empty bytes.
  auto handle = binary_member(*e.value.response, "userHandle", 64, false);
  if (handle.err) return handle.err;
  out.client_data_json = std::move(client.value);
  out.authenticator_data = std::move(data.value);
  out.signature = std::move(signature.value);
  out.user_handle = std::move(handle.value);
  return base::Result<AuthenticationResponse>{std::move(out), {}};
}

}  // namespace webauthn
