// The signed-cookie codec, decoding what a browser sends back.
//
// Input: a mode byte, the cookie name, a newline, then the rest. Even mode: the rest is the
// cookie value as sent. Odd mode: the rest is "<time>|<inner>" and is signed here with the
// codec's key, so that the checks past the signature (time, inner base64, the session value
// format) are reached too. Whatever decodes must encode again and decode to the same values.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "fuzz_input.h"
#include "session/signed_cookie_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool sign = in.byte() % 2 == 1;
  const std::string_view name = in.line();
  const std::string_view rest = in.rest();

  session::SignedCookieCodec codec;
  codec.key = "a fuzzing key of thirty-two bytes";
  codec.max_length = 4096;
  const int64_t now = 1700000000;

  std::string text(rest);
  if (sign) {
    std::string mac = base::hmac_sha256(codec.key, std::string(name) + "|" + std::string(rest));
    text = base::base64url_encode(std::string(rest) + "|" + mac);
  }
  base::Result<session::SessionValues> decoded = codec.decode_cookie_value(name, text, now);
  if (decoded.err) {
    if (!decoded.value.empty()) fuzz::fail("a failed decoding gave values");
    if (decoded.err.text().rfind("session: ", 0) != 0) fuzz::fail("an error not named as the codec's");
    return 0;
  }
  base::Result<std::string> again = codec.encode_cookie_value(name, decoded.value, now);
  if (again.err) return 0;  // too long once encoded again
  base::Result<session::SessionValues> back = codec.decode_cookie_value(name, again.value, now);
  if (back.err || back.value != decoded.value) fuzz::fail("values do not survive a second trip");
  return 0;
}
