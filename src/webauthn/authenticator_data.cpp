/*
 * Parses authenticator data by slicing a fixed 37-byte header and then consuming, from rest, the
 * attested credential data and the extensions that the flags announce. It fails unless rest ends
 * up empty.
 */
#include "webauthn/authenticator_data.h"

#include "webauthn/cbor.h"

namespace webauthn {
namespace {

base::Error bad_data(const char* why) { return base::Error::make(std::string("authenticator data: ") + why); }

}  // namespace

base::Result<AuthenticatorData> parse_authenticator_data(std::string_view bytes) {
  if (bytes.size() > kMaxAuthenticatorDataBytes) return bad_data("too long");
  // The header is a 32-byte rp id hash, one flags byte and a 4-byte counter.
  if (bytes.size() < 37) return bad_data("shorter than 37 bytes");
  AuthenticatorData out;
  out.rp_id_hash = std::string(bytes.substr(0, 32));
  out.flags = static_cast<uint8_t>(bytes[32]);
  // The counter is big-endian: bytes 00 00 01 02 give 258.
  for (size_t i = 33; i < 37; ++i) out.sign_count = (out.sign_count << 8) | static_cast<uint8_t>(bytes[i]);
  std::string_view rest = bytes.substr(37);
  if (out.flags & AuthenticatorData::kAttested) {
    // 16 bytes of AAGUID followed by a 2-byte big-endian credential id length.
    if (rest.size() < 18) return bad_data("attested credential data cut short");
    AttestedCredential c;
    c.aaguid = std::string(rest.substr(0, 16));
    size_t id_length = (static_cast<size_t>(static_cast<uint8_t>(rest[16])) << 8) | static_cast<uint8_t>(rest[17]);
    rest.remove_prefix(18);
    if (id_length == 0 || id_length > kMaxCredentialIdBytes) return bad_data("credential id length out of range");
    if (rest.size() < id_length) return bad_data("credential id cut short");
    c.credential_id = std::string(rest.substr(0, id_length));
    rest.remove_prefix(id_length);
    // cbor_decode_prefix reads one item from the front of rest, and used says how many bytes it
    // took, so the key's bytes are kept verbatim and parsing resumes after them.
    auto key = cbor_decode_prefix(rest);
    if (key.err) return bad_data("the credential public key is not CBOR");
    if (key.value.value.kind != CborValue::Kind::map) return bad_data("the credential public key is not a map");
    c.public_key = std::string(rest.substr(0, key.value.used));
    rest.remove_prefix(key.value.used);
    out.attested = std::move(c);
  }
  if (out.flags & AuthenticatorData::kExtensions) {
    auto extensions = cbor_decode_prefix(rest);
    // Extensions are only checked to be a CBOR map and are then skipped, not kept.
    if (extensions.err || extensions.value.value.kind != CborValue::Kind::map) return bad_data("extensions are not a CBOR map");
    rest.remove_prefix(extensions.value.used);
  }
  if (!rest.empty()) return bad_data("bytes after the end");
  return base::Result<AuthenticatorData>{std::move(out), {}};
}

}  // namespace webauthn
