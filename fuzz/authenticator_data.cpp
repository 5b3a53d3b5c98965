// Authenticator data: flags, counter, attested credential (its COSE key parsed too) and
// extensions.
//
// Input: the authenticator data bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "webauthn/authenticator_data.h"
#include "webauthn/cose_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Inputs the parser refuses end here; the checks below hold only for data it accepted.
  auto parsed = webauthn::parse_authenticator_data(bytes);
  if (parsed.err) return 0;
  const webauthn::AuthenticatorData& d = parsed.value;
  if (d.rp_id_hash.size() != 32) fuzz::fail("an rpIdHash that is not 32 bytes");
  // Attested credential data must be present exactly when the flags carry kAttested.
  if (bool(d.attested) != bool(d.flags & webauthn::AuthenticatorData::kAttested)) fuzz::fail("attested data against its flag");
  // The COSE key is parsed only so that a crash or sanitizer report inside it surfaces; its result
  // is ignored.
  if (d.attested) {
    // The credential id must be non-empty and no longer than kMaxCredentialIdBytes.
    if (d.attested->credential_id.empty() || d.attested->credential_id.size() > webauthn::kMaxCredentialIdBytes)
      fuzz::fail("a credential id out of bounds");
    if (d.attested->aaguid.size() != 16) fuzz::fail("an AAGUID that is not 16 bytes");
    (void)webauthn::parse_cose_key(d.attested->public_key);
  }
  return 0;
}
