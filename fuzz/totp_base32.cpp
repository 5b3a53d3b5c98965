// The base32 text of authenticator keys (RFC 4648 alphabet, no padding), both ways.
//
// Input: any bytes, taken once as a key to encode and once as a text to decode.
//
// Promises: encoding gives ceil(8n/5) symbols of the alphabet and decodes back to the bytes;
// decoding accepts a text of alphabet symbols (any case, spaces and "=" ignored) exactly when its
// unused trailing bits are zero, refuses any other character, gives floor(5s/8) bytes for s
// symbols, and a text of the length encoding gives is encoding's own text of those bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "second_factor/totp.h"

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The symbols of text as decoding reads them: upper case, without spaces and padding; false
// when another character is in it.
bool symbols_of(std::string_view text, std::string& out) {
  for (char raw : text) {
    if (raw == ' ' || raw == '=') continue;
    char c = (raw >= 'a' && raw <= 'z') ? static_cast<char>(raw - 'a' + 'A') : raw;
    if (kAlphabet.find(c) == std::string_view::npos) return false;
    out += c;
  }
  return true;
}

// Whether the bits past the last whole byte of these symbols are all zero.
bool trailing_bits_zero(const std::string& symbols) {
  const size_t spare = (5 * symbols.size()) % 8;
  if (spare == 0) return true;
  uint32_t tail = 0;
  // The spare bits are the low bits of the last two symbols (at most 7 bits).
  for (size_t i = symbols.size() >= 2 ? symbols.size() - 2 : 0; i < symbols.size(); ++i)
    tail = (tail << 5) | static_cast<uint32_t>(kAlphabet.find(symbols[i]));
  return (tail & ((1u << spare) - 1)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Bytes to text and back.
  const std::string text = second_factor::base32_encode(bytes);
  if (text.size() != (8 * size + 4) / 5) fuzz::fail("an encoding of the wrong length");
  if (text.find_first_not_of(kAlphabet) != std::string::npos) fuzz::fail("an encoding outside the alphabet");
  auto back = second_factor::base32_decode(text);
  if (back.err) fuzz::fail("an encoding that does not decode");
  if (back.value != bytes) fuzz::fail("an encoding that decodes to other bytes");

  // Text to bytes.
  auto decoded = second_factor::base32_decode(bytes);
  std::string symbols;
  const bool in_alphabet = symbols_of(bytes, symbols);
  if (!in_alphabet) {
    if (!decoded.err) fuzz::fail("a text with a character outside the alphabet decoded");
    return 0;
  }
  if (decoded.err.ok() != trailing_bits_zero(symbols))
    fuzz::fail("decoding accepts or refuses other than by the trailing bits");
  if (decoded.err) return 0;
  if (decoded.value.size() != 5 * symbols.size() / 8) fuzz::fail("a decoding of the wrong length");
  const std::string again = second_factor::base32_encode(decoded.value);
  if (symbols.size() == (8 * decoded.value.size() + 4) / 5 && again != symbols)
    fuzz::fail("a text of encoding's length that is not encoding's text of its bytes");
  auto twice = second_factor::base32_decode(again);
  if (twice.err || twice.value != decoded.value) fuzz::fail("decoded bytes that do not survive a round trip");
  return 0;
}
