/*
 * Checks base::parse_duration against a table: plain seconds, or a number with an s, m, h or d
 * suffix, while blanks, signs, fractions, other units and over-large counts are refused.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace {

TEST(Duration, SecondsOrANumberWithAUnit) {
  struct Case {
    const char* text;
    // A refused case only checks that an error came back, never the value.
    long long seconds;  // -1: refused
  } cases[] = {{"90", 90}, {"2s", 2}, {"15m", 900}, {"2h", 7200}, {"30d", 2592000}, {"0", 0},
               {"", -1}, {"s", -1}, {"-5", -1}, {"5w", -1}, {"5 m", -1}, {"5ms", -1}, {"1.5h", -1},
               {"99999999999999999999", -1}, {"4000d", -1}};
  for (const Case& c : cases) {
    auto got = base::parse_duration(c.text);
    if (c.seconds < 0) {
      EXPECT_TRUE(got.err) << c.text;
    } else {
      EXPECT_FALSE(got.err) << c.text << ": " << got.err.text();
      EXPECT_EQ(got.value.count(), c.seconds) << c.text;
    }
  }
}

}  // namespace
