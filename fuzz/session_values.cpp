// The byte format of a session's values: every byte string has at most one decoding and every
// values map exactly one encoding, so whatever decodes encodes back to the very same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "session/value_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  base::Result<session::SessionValues> values = session::deserialize_values(bytes);
  if (values.err) {
    if (!values.value.empty()) fuzz::fail("a failed decoding gave values");
    return 0;
  }
  for (const auto& [key, value] : values.value) {
    if (value.is_account_id() && (value.number < INT32_MIN || value.number > INT32_MAX))
      fuzz::fail("an account id outside the 32-bit range");
  }
  if (session::serialize_values(values.value) != bytes) fuzz::fail("a second encoding of the same values");
  return 0;
}
