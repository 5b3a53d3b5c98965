// The bounded CBOR reader of WebAuthn structures (libcbor underneath).
//
// Input: the CBOR bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "webauthn/cbor.h"

namespace {

// Counts nesting levels: a scalar is 0, and each array or map adds one above its deepest key,
// value or item. For example, [[1]] gives 2: the inner array is 1 and the outer is 1 + 1.
size_t depth(const webauthn::CborValue& v) {
  size_t deepest = 0;
  for (const auto& item : v.items) deepest = std::max(deepest, depth(item) + 1);
  for (const auto& [k, value] : v.entries) deepest = std::max({deepest, depth(k) + 1, depth(value) + 1});
  // An empty array or map still counts as one level.
  return v.kind == webauthn::CborValue::Kind::array || v.kind == webauthn::CborValue::Kind::map ? std::max<size_t>(deepest, 1)
                                                                                                 : deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto prefix = webauthn::cbor_decode_prefix(bytes);
  // Both readers run on the same bytes so that their results can be compared.
  auto whole = webauthn::cbor_decode(bytes);
  if (!prefix.err) {
    if (prefix.value.used == 0 || prefix.value.used > size) fuzz::fail("a prefix longer than the input");
    if (depth(prefix.value.value) > webauthn::kMaxCborDepth) fuzz::fail("nesting past the bound");
    // The whole-input reader must succeed exactly when the first item covers every byte. Trailing
    // bytes after a valid item must make it fail.
    if (whole.err.ok() != (prefix.value.used == size)) fuzz::fail("whole and prefix disagree");
  } else if (!whole.err) {
    fuzz::fail("a whole item where no prefix is");
  }
  // Input longer than the byte bound must be refused by the prefix reader, whatever it holds.
  if (size > webauthn::kMaxCborBytes && !prefix.err) fuzz::fail("input past the size bound read");
  return 0;
}
