// The normal form of a typed recovery code (second_factor::normal_recovery_code).
//
// Input: a byte choosing how to retype a code (bit 0: upper case; bit 1: look-alikes "o", "i",
// "l"; bit 2: spaces for the hyphen), then the typed text.
//
// Promises: a normal form is empty or ten symbols of the recovery alphabet; a text longer than
// 40 bytes has none; the normal form is its own normal form; the normal form written as shown
// ("xxxxx-xxxxx") or retyped in any of the ways a member may type it has the same normal form;
// and a text of at most 40 bytes has a normal form exactly when, without its hyphens and spaces,
// it is ten symbols of the alphabet or their look-alikes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "second_factor/recovery_codes.h"

namespace {

// code (a normal form) retyped as a member might.
std::string retyped(const std::string& code, uint8_t how) {
  std::string out;
  for (size_t i = 0; i < code.size(); ++i) {
    if (i == 5) out += (how & 4) ? "  " : "-";
    char c = code[i];
    if ((how & 2) && c == '0') c = 'o';
    if ((how & 2) && c == '1') c = (i % 2) ? 'i' : 'l';
    if ((how & 1) && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t how = in.byte();
  const std::string_view typed = in.rest();
  const std::string normal = second_factor::normal_recovery_code(typed);

  // The symbols as a member means them, read here apart from the code under test.
  size_t kept = 0;
  bool readable = true;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    ++kept;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == 'o' || c == 'i' || c == 'l') continue;
    if (second_factor::kRecoveryAlphabet.find(c) == std::string_view::npos) readable = false;
  }
  if (normal.empty()) {
    if (typed.size() <= 40 && kept == 10 && readable) fuzz::fail("a readable code of ten symbols has no normal form");
    return 0;
  }
  if (!readable) fuzz::fail("a normal form of a text with a character outside the alphabet");
  if (typed.size() > 40) fuzz::fail("a normal form of a text longer than 40 bytes");
  if (kept != 10) fuzz::fail("a normal form of a text that is not ten symbols");
  if (normal.size() != 10) fuzz::fail("a normal form that is not ten symbols");
  for (char c : normal)
    if (second_factor::kRecoveryAlphabet.find(c) == std::string_view::npos)
      fuzz::fail("a normal form outside the alphabet");
  if (second_factor::normal_recovery_code(normal) != normal) fuzz::fail("a normal form that is not its own");
  const std::string shown = normal.substr(0, 5) + "-" + normal.substr(5);
  if (second_factor::normal_recovery_code(shown) != normal) fuzz::fail("the code as shown reads otherwise");
  if (second_factor::normal_recovery_code(retyped(normal, how)) != normal) fuzz::fail("a retyped code reads otherwise");
  if (second_factor::recovery_code_hash(normal).size() != 32) fuzz::fail("a hash that is not 32 bytes");
  return 0;
}
