/*
 * Converts bytes to and from unpadded base64url by trimming or restoring '=' padding around the
 * base encoder and decoder.
 */
#include "webauthn/base64url.h"

#include "base/encoding.h"

namespace webauthn {

std::string b64url(std::string_view bytes) {
  std::string s = base::base64url_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

base::Result<std::string> b64url_decode(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return base::Error::make("base64url: padding not expected");
  // No byte count encodes to 1 character mod 4. A valid 6-character text gets two '=' below before
  // decoding.
  if (text.size() % 4 == 1) return base::Error::make("base64url: bad length");
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  return base::base64url_decode(padded);
}

}  // namespace webauthn
