#pragma once
// Unpadded base64url, as WebAuthn's JSON forms write binary fields.

#include <string>
#include <string_view>

#include "base/error.h"

namespace webauthn {

std::string b64url(std::string_view bytes);
// Strict: the URL-safe alphabet, no "=", no spare bits set.
base::Result<std::string> b64url_decode(std::string_view text);

}  // namespace webauthn
