// The stored Argon2id hash text, as read back from an account row.
//
// Input: the password, a newline, then the encoded hash. Texts whose cost field asks for more
// than a tiny computation (any number above 64 in it) go no further than the parse: their salt
// is replaced by one that does not decode, so each run stays fast.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "fuzz_input.h"
#include "password/argon2id.h"

namespace {

// Whether every decimal number in the text is at most 64 (leading zeros ignored).
bool cheap_costs(std::string_view text) {
  uint64_t number = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      number = number * 10 + static_cast<uint64_t>(c - '0');
      if (number > 64) return false;
    } else {
      number = 0;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view password = in.line();
  std::string encoded(in.rest());

  // The cost field is the fourth "$"-separated one; the salt the fifth.
  std::vector<std::string_view> fields = base::split(encoded, '$');
  if (fields.size() == 6 && !cheap_costs(fields[3])) {
    // A salt of one character is never valid base64: the text is parsed and refused before
    // any hashing.
    std::string parse_only;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) parse_only += '$';
      parse_only += i == 4 ? std::string_view("A") : fields[i];
    }
    encoded = std::move(parse_only);
  }
  base::Result<bool> r = password::verify_password(password, encoded);
  if (r.err && r.value) fuzz::fail("a match beside an error");
  return 0;
}
