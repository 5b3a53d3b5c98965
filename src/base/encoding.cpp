/*
 * Encodes base64 and hex, and decodes them strictly. Both base64 forms share one encoder, given
 * the alphabet and whether to pad, and one data decoder driven by a 256-entry table built at
 * compile time. The padded URL-safe decoder strips its padding before handing the text over, and
 * every error carries the offset of the offending input byte.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

#include "base/strings.h"

namespace base {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int8_t kInvalid = -1;

using DecodeTable = std::array<int8_t, 256>;

// Every byte outside the alphabet, '=' included, maps to kInvalid; each alphabet character maps to
// its index, 0 to 63.
constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}

constexpr DecodeTable kStdTable = make_table(kStdAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

Error illegal_base64(size_t offset) {
  return Error::make("illegal base64 data at input byte " + std::to_string(offset));
}

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Each started group of three bytes becomes four characters, so 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // A tail of one or two bytes goes into the top of a 24-bit group. One byte 0xFF gives n 0xFF0000
  // and the characters 63 and 48, followed by "==" when padded.
  uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out += alphabet[n >> 18 & 63];
  out += alphabet[n >> 12 & 63];
  if (rest == 2) out += alphabet[n >> 6 & 63];
  if (pad) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

// Decodes data characters only (no padding). A lone character in the last group carries too few
// bits for a byte, and spare bits that are set would let two texts stand for the same bytes.
Result<std::string> decode_data(std::string_view text, const DecodeTable& table) {
  Result<std::string> r;
  if (text.size() % 4 == 1) {
    r.err = illegal_base64(text.size() - 1);
    return r;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) {
      r.err = illegal_base64(i);
      return r;
    }
    // acc keeps only the bits not yet emitted, fewer than 8, so even after this shift it stays
    // under 14 bits.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
      acc &= (1u << bits) - 1;
    }
  }
  // For example, in the standard table "/w" is 63 then 48; it emits 0xFF and leaves 0, so it is
  // accepted. "/x" (63 then 49) leaves 1 and is refused.
  if (acc != 0) {
    r.err = illegal_base64(text.size() - 1);
    return r;
  }
  r.value = std::move(out);
  return r;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, true); }

Result<std::string> base64url_decode(std::string_view text) {
  Result<std::string> r;
  if (text.size() % 4 != 0) {
    // The offset is the start of the incomplete group, so a 6-character text is reported at 4.
    r.err = illegal_base64(text.size() - text.size() % 4);
    return r;
  }
  // An empty text passes with pad 0 and decodes to no bytes.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  // Padding only completes the last group: "xx==" or "xxx=". A group of "x===" or "====" has
  // a stray "=" that the data decoder reports below.
  return decode_data(text.substr(0, text.size() - pad), kUrlTable);
}

std::string base64_raw_std_encode(std::string_view bytes) {
  return encode(bytes, kStdAlphabet, false);
}

Result<std::string> base64_raw_std_decode(std::string_view text) {
  return decode_data(text, kStdTable);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Result<std::string> hex_decode(std::string_view text) {
  Result<std::string> r;
  std::string out;
  out.reserve(text.size() / 2);
  // Pairs are decoded before the length is checked, so "zz1" reports the bad digit at 0 while
  // "ab1" reports the odd length.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]);
    int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      r.err = Error::make("invalid hexadecimal byte at input byte " +
                          std::to_string(hi < 0 ? i : i + 1));
      return r;
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  if (text.size() % 2 != 0) {
    r.err = Error::make("odd length hexadecimal text");
    return r;
  }
  r.value = std::move(out);
  return r;
}

}  // namespace base
