/*
 * Checks byte-level string helpers: trimming blanks, hex digit values, ASCII-only lowering and
 * comparison, lowering a leading capital, and splitting on a separator. Each table case is traced,
 * so a failure names its input.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(Trim, DropsBlanksAtBothEndsOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {" a ", "a"},
      {"\t\r\n a b \r\n\t", "a b"},
      {"a \t b", "a \t b"},
      {"\va\f", "\va\f"},  // only space, tab, CR and LF are blanks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(base::trim(c.in), c.out);
  }
}

TEST(HexDigitValue, EveryByte) {
  // All 256 byte values are tried, and the expected value is built from the three digit ranges.
  // Every other byte must give -1, including those above 127, where char may be negative.
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    int want = -1;
    if (c >= '0' && c <= '9') want = b - '0';
    if (c >= 'a' && c <= 'f') want = b - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(base::hex_digit_value(c), want) << b;
  }
}

TEST(AsciiLower, LowersAsciiCapitalsAndLeavesOtherBytes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"ABC xyz 09", "abc xyz 09"},
      {"@[`{", "@[`{"},  // the neighbours of the letter ranges
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // "ÉTÉ": UTF-8 bytes untouched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::ascii_lower(c.in), c.out);
  }
  EXPECT_TRUE(base::equal_ignoring_ascii_case("Bearer ", "bEARER "));
  EXPECT_FALSE(base::equal_ignoring_ascii_case("Bearer", "Bearer "));
  EXPECT_FALSE(base::equal_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));
}

TEST(LowerFirstLetter, LowersASentenceButNotAnInitialism) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"No such file or directory", "no such file or directory"},
      {"already lower", "already lower"},
      {"EOF", "EOF"},
      {"TLS handshake failed", "TLS handshake failed"},
      {"A", "a"},
      {"Über", "Über"},
  };
  // The table expects a capital followed by another capital, as in "EOF" and "TLS", to stay as it
  // is. A lone "A" becomes "a", and the multi-byte "Ü" is left alone.
  for (const Case& c : cases) EXPECT_EQ(base::lower_first_letter(c.in), c.out) << c.in;
}

TEST(Split, KeepsEmptyPieces) {
  EXPECT_EQ(base::split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  // Empty input still yields one empty piece, just as "a,,b" yields an empty piece between the
  // commas.
  EXPECT_EQ(base::split("", ','), (std::vector<std::string_view>{""}));
}

}  // namespace
