/*
 * Tests base::Result and base::Error: an Error converts straight into a failed Result, so quarter
 * passes one on in a line, and errors compare by identity, not by their text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

base::Result<int> half(int n) {
  static const base::Error odd = base::Error::make("odd");
  if (n % 2 != 0) return odd;  // an error passes on in one line
  return {n / 2, {}};
}

base::Result<int> quarter(int n) {
  auto h = half(n);
  if (h.err) return h.err;
  return half(h.value);
}

TEST(Result, AnErrorConvertsToAResultHoldingIt) {
  struct Case {
    int n;
    int value;
    bool failed;
  };
  // 8 halves to 4, then 2. 6 halves to 3 and then fails "odd", so the value is 0. 3 fails at once.
  // 0 halves cleanly to 0.
  const Case cases[] = {{8, 2, false}, {6, 0, true}, {3, 0, true}, {0, 0, false}};
  for (const Case& c : cases) {
    auto [value, err] = quarter(c.n);
    EXPECT_EQ(value, c.value) << c.n;
    EXPECT_EQ(static_cast<bool>(err), c.failed) << c.n;
    EXPECT_EQ(err.text(), c.failed ? "odd" : "") << c.n;
  }
  // The conversion also works for a move-only value, which stays null.
  base::Result<std::unique_ptr<int>> moved = base::Error::make("gone");
  EXPECT_EQ(moved.value, nullptr);
  EXPECT_EQ(moved.err.text(), "gone");
}

TEST(Error, IdentityNotText) {
  base::Error a = base::Error::make("x"), b = base::Error::make("x");
  // Same text, different identity; because() keeps a's identity and describe() joins with ": ".
  EXPECT_NE(a, b);
  EXPECT_EQ(a, a.because("cause"));
  EXPECT_EQ(a.because("cause").describe(), "x: cause");
  EXPECT_TRUE(base::Error().ok());
}

}  // namespace
