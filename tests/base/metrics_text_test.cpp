/*
 * Tests the metrics text helpers: the HELP and TYPE head of a family, sample lines with and
 * without labels, and number formatting.
 */
#include "base/metrics_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(MetricsText, FamilyHead) {
  std::string out;
  base::metric_family(out, "members_x_total", "counter", "Things, by kind.");
  EXPECT_EQ(out, "# HELP members_x_total Things, by kind.\n# TYPE members_x_total counter\n");
}

// Labels come out in the given order, joined by commas. A quote, backslash or newline in a value
// is escaped, and a string_view value is written as it is.
TEST(MetricsText, SamplesWithAndWithoutLabels) {
  struct Case {
    std::string (*write)();
    std::string line;
  };
  const Case cases[] = {
      {[] { std::string o; base::metric_sample(o, "m", {}, uint64_t{7}); return o; }, "m 7\n"},
      {[] { std::string o; base::metric_sample(o, "m", {{"a", "x"}}, 3); return o; }, "m{a=\"x\"} 3\n"},
      {[] { std::string o; base::metric_sample(o, "m", {{"a", "x"}, {"b", "y"}}, size_t{0}); return o; },
       "m{a=\"x\",b=\"y\"} 0\n"},
      {[] { std::string o; base::metric_sample(o, "m", {{"p", "a\"b\\c\nd"}}, 1); return o; },
       "m{p=\"a\\\"b\\\\c\\nd\"} 1\n"},
      {[] { std::string o; base::metric_sample(o, "m", {}, 0.25); return o; }, "m 0.25\n"},
      {[] { std::string o; base::metric_sample(o, "m", {{"le", "+Inf"}}, std::string_view("5")); return o; },
       "m{le=\"+Inf\"} 5\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.write(), c.line);
}

// Nine significant digits: 1234567891.5 becomes 1.23456789e+09, losing the tenth digit and the
// fraction, while 0.25 and 3 come out with no exponent.
TEST(MetricsText, NumbersKeepNineDigits) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {{0, "0"}, {3, "3"}, {0.25, "0.25"}, {1.5e-6, "1.5e-06"}, {1234567891.5, "1.23456789e+09"}};
  for (const Case& c : cases) EXPECT_EQ(base::metric_number(c.v), c.text) << c.v;
}

}  // namespace
