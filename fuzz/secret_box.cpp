// The sealed box of second-factor secrets (second_factor::SecretBox): opening bytes from outside
// (a changed or made-up database value), and sealing then opening.
//
// Input: four bytes of an account id, a byte choosing a byte to change, then the bytes.
//
// Promises: opening any bytes fails cleanly or gives a plaintext 29 bytes shorter that the box
// seals and opens again; sealing gives 1 + 12 + n + 16 bytes that open to the plaintext for the
// same account only, and not once a byte or the length is changed; a box without a key does
// neither; a SECRETS_KEY shorter than 32 bytes is refused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "second_factor/secret_box.h"

namespace {

constexpr size_t kOverhead = 1 + 12 + 16;

const second_factor::SecretBox& box() {
  static const second_factor::SecretBox keyed = [] {
    auto made = second_factor::SecretBox::from_setting("a SECRETS_KEY for the fuzzer, 32 bytes or more");
    if (made.err) fuzz::fail("the fuzzer's key is refused");
    return made.value;
  }();
  return keyed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint32_t id_bits = 0;
  for (int i = 0; i < 4; ++i) id_bits = (id_bits << 8) | in.byte();
  const int32_t account_id = static_cast<int32_t>(id_bits);
  const uint8_t change_at = in.byte();
  const std::string_view bytes = in.rest();

  // Bytes from outside, opened.
  auto opened = box().open(bytes, account_id);
  if (opened.err.ok()) {
    if (opened.value.size() + kOverhead != bytes.size()) fuzz::fail("an opened plaintext of the wrong length");
    auto resealed = box().seal(opened.value, account_id);
    if (resealed.err) fuzz::fail("an opened plaintext does not seal");
    auto reopened = box().open(resealed.value, account_id);
    if (reopened.err || reopened.value != opened.value) fuzz::fail("an opened plaintext does not survive a round trip");
  } else if (opened.err != second_factor::ErrSealBroken) {
    fuzz::fail("opening fails otherwise than as a broken seal");
  }

  // The bytes as a plaintext, sealed and opened.
  auto sealed = box().seal(bytes, account_id);
  if (sealed.err) fuzz::fail("sealing failed");
  const std::string& s = sealed.value;
  if (s.size() != bytes.size() + kOverhead || s[0] != 0x01) fuzz::fail("a sealed value of the wrong layout");
  auto back = box().open(s, account_id);
  if (back.err || back.value != bytes) fuzz::fail("a sealed value does not open to its plaintext");
  const int32_t other = account_id == INT32_MAX ? account_id - 1 : account_id + 1;
  if (box().open(s, other).err.ok()) fuzz::fail("a sealed value opens for another account");
  std::string changed = s;
  changed[change_at % changed.size()] ^= static_cast<char>(1 + (change_at >> 5));
  if (box().open(changed, account_id).err.ok()) fuzz::fail("a changed sealed value opens");
  if (box().open(std::string_view(s).substr(0, s.size() - 1), account_id).err.ok())
    fuzz::fail("a shortened sealed value opens");
  if (box().open(s + '\0', account_id).err.ok()) fuzz::fail("a lengthened sealed value opens");

  // No key, or too short a key.
  const second_factor::SecretBox none;
  if (none.open(s, account_id).err != second_factor::ErrNoSecretsKey ||
      none.seal(bytes, account_id).err != second_factor::ErrNoSecretsKey)
    fuzz::fail("a box without a key seals or opens");
  if (bytes.size() < second_factor::kMinSecretsKeyBytes && !second_factor::SecretBox::from_setting(bytes).err)
    fuzz::fail("a SECRETS_KEY shorter than the least is accepted");
  return 0;
}
