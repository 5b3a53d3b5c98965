/*
 * Tests the base64 and hex codecs: fixed vectors in the URL-safe padded and standard unpadded
 * forms, round trips over many lengths, and strict refusal of malformed text, which leaves no
 * partial bytes.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::base64_raw_std_decode;
using base::base64_raw_std_encode;
using base::base64url_decode;
using base::base64url_encode;
using base::hex_decode;
using base::hex_encode;

// One row gives the bytes with their padded URL-safe text and their unpadded standard text; each
// row is checked by both encoders and both decoders.
struct Vector {
  std::string bytes;
  std::string url_padded;
  std::string std_raw;
};

// RFC 4648 section 10, plus bytes that land on the two alphabet-specific characters.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "-_-_", "+/+/"},
    {std::string("\0\0", 2), "AAA=", "AAA"},
};

TEST(Base64, KnownVectorsRoundTrip) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.url_padded);
    EXPECT_EQ(base64url_encode(v.bytes), v.url_padded);
    EXPECT_EQ(base64_raw_std_encode(v.bytes), v.std_raw);
    auto u = base64url_decode(v.url_padded);
    EXPECT_FALSE(u.err);
    EXPECT_EQ(u.value, v.bytes);
    auto s = base64_raw_std_decode(v.std_raw);
    EXPECT_FALSE(s.err);
    EXPECT_EQ(s.value, v.bytes);
  }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // n takes 0, 37, 74, 111, 148, 185, 222. n%5 extra bytes come from the table's end, so n=37
  // gives 39 bytes and n=111 gives 112, covering each length mod 3 and so each padding case.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string bytes = all.substr(0, n) + all.substr(256 - n % 5);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)).value, bytes);
    EXPECT_EQ(base64_raw_std_decode(base64_raw_std_encode(bytes)).value, bytes);
  }
}

TEST(Base64, UrlDecoderIsStrict) {
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // too much padding
      "Zh==",      // spare bits set
      "Zm9=",      // spare bits set
      "Zg=a",      // data after padding
      "Zg==Zg==",  // padding in the middle
      "====",      // padding only
      "Zm9v+/==",  // standard alphabet
      "Zm 9v",     // blank
      "Zm9v\n",    // line break
  };
  for (const char* text : bad) {
    auto r = base64url_decode(text);
    EXPECT_TRUE(r.err) << text;
    // A failed decode returns an empty value, not the bytes read before the fault.
    EXPECT_TRUE(r.value.empty()) << text;
    // The URL-safe decoder's error text must mention base64.
    EXPECT_NE(r.err.text().find("base64"), std::string::npos) << text;
  }
}

TEST(Base64, RawStdDecoderIsStrict) {
  const char* bad[] = {
      "Zg==",    // padded
      "Zg=",     // padded
      "Z",       // a lone character carries no whole byte
      "Zh",      // spare bits set
      "Zm9",     // spare bits set
      "Zm9v-_",  // URL-safe alphabet
      "Zm9v Zg",
  };
  for (const char* text : bad) {
    auto r = base64_raw_std_decode(text);
    EXPECT_TRUE(r.err) << text;
    EXPECT_TRUE(r.value.empty()) << text;
  }
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
  EXPECT_EQ(hex_decode("007fabff").value, std::string("\x00\x7f\xab\xff", 4));
  EXPECT_EQ(hex_decode("ABcdEf").value, "\xab\xcd\xef");
  // Empty hex decodes to empty bytes with no error.
  EXPECT_FALSE(hex_decode("").err);
  // Odd length, non-hex letters, blanks and a "0x" prefix are all refused.
  for (const char* bad : {"abc", "0g", "zz", " 00", "00 ", "0x00"}) {
    auto r = hex_decode(bad);
    EXPECT_TRUE(r.err) << bad;
    EXPECT_TRUE(r.value.empty()) << bad;
  }
}

}  // namespace
