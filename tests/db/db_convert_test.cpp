// Text conversions of column values and the connection settings the pool hands to libpq.

#include "db/convert.h"

#include <gtest/gtest.h>

#include "db/connection.h"

namespace {

using std::chrono::system_clock;

// Returns a signed microsecond count, so points before 1970 come out negative, as the -1 case
// expects.
int64_t micros_since_epoch(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

TEST(ParseTimestamp, ReadsIsoOutputInAnyOffset) {
  struct Case {
    const char* text;
    int64_t micros;
  };
  // "2024-05-01 12:34:56.789+02" is 10:34:56.789 UTC, which is 1714559696 seconds plus 789000 µs.
  // The -04:30 and +00:00:30 cases shift by minutes and seconds: midnight on 2000-02-29 is
  // 951782400, and subtracting 30 gives 951782370.
  const Case cases[] = {
      {"1970-01-01 00:00:00+00", 0},
      {"1970-01-01 00:00:00", 0},  // without time zone: UTC
      {"2024-05-01 12:34:56.789+02", 1714559696789000},
      {"2024-05-01 10:34:56.000001+00", 1714559696000001},
      {"2024-05-01 06:04:56.5-04:30", 1714559696500000},
      {"1969-12-31 23:59:59.999999+00", -1},
      {"2000-02-29 00:00:00+00:00:30", 951782370000000},
      {"2024-05-01T10:34:56+00", 1714559696000000},
  };
  for (const Case& c : cases) {
    auto [t, err] = db::parse_timestamp(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_EQ(micros_since_epoch(t), c.micros) << c.text;
  }
}

TEST(ParseTimestamp, RefusesWhatIsNoFinitePoint) {
  // Refused inputs include empty text, infinities, a date alone, impossible dates and hours, BC,
  // and a bare fraction dot. Also refused are a one-digit offset, an out-of-range year, a
  // two-digit year and trailing text.
  for (const char* text :
       {"", "infinity", "-infinity", "2024-05-01", "2024-13-01 00:00:00+00",
        "2023-02-29 00:00:00+00", "2024-05-01 24:00:00+00", "2024-05-01 12:00:00+00 BC",
        "2024-05-01 12:00:00.+00", "2024-05-01 12:00:00+0", "294276-12-31 23:59:59+00",
        "24-05-01 12:00:00+00", "2024-05-01 12:00:00 junk"}) {
    EXPECT_TRUE(db::parse_timestamp(text).err) << text;
  }
}

TEST(ParseInteger, BoundsAndForm) {
  EXPECT_EQ(db::parse_integer("-2147483648", INT32_MIN, INT32_MAX).value, INT32_MIN);
  // 2147483648 is one past INT32_MAX. The other texts show that a bare sign, leading spaces,
  // decimals and trailing letters are refused rather than partly read.
  for (const char* text : {"2147483648", "99999999999999999999", "", "12a", " 1", "1.0", "+"}) {
    EXPECT_TRUE(db::parse_integer(text, INT32_MIN, INT32_MAX).err) << text;
  }
}

TEST(DecodeBytea, HexForm) {
  EXPECT_EQ(db::decode_bytea_hex("\\x").value, "");
  EXPECT_EQ(db::decode_bytea_hex("\\x00fF").value, std::string("\0\xff", 2));
  // Input without the \x prefix, with an odd digit count or with a non-hex digit each gives an
  // error.
  for (const char* text : {"", "00", "\\x0", "\\xzz"}) {
    EXPECT_TRUE(db::decode_bytea_hex(text).err) << text;
  }
}

// What the pool adds to a URL: TLS required and a connect timeout, unless named elsewhere.
TEST(ConnectParams, DefaultsOnlyForWhatNobodyNamed) {
  // Looks a key up in the parallel keys and values vectors, giving "(unset)" when it is absent.
  auto value_of = [](const db::detail::ConnectParams& p, const std::string& key) {
    for (size_t i = 0; i < p.keys.size(); ++i) {
      if (p.keys[i] == key) return p.values[i];
    }
    return std::string("(unset)");
  };
  const db::PoolOptions options;
  struct Case {
    std::string url;
    const char* env_sslmode;
    const char* env_timeout;
    std::string sslmode;
    std::string timeout;
  };
  // In the fourth case the environment names both settings, so neither key is added. In the
  // second, the URL names only sslmode, so only connect_timeout gets the default 10.
  const Case cases[] = {
      {"postgres://u:p@db.example:5432/members", nullptr, nullptr, "require", "10"},
      {"postgres://u:p@db.example/members?sslmode=disable", nullptr, nullptr, "(unset)", "10"},
      {"postgresql://db.example/members?connect_timeout=3&sslmode=verify-full", nullptr, nullptr,
       "(unset)", "(unset)"},
      {"postgres://db.example/members", "disable", "4", "(unset)", "(unset)"},
      {"host=db.example dbname=members", nullptr, nullptr, "require", "10"},
      {"host=db.example sslmode=prefer", nullptr, nullptr, "(unset)", "10"},
  };
  for (const Case& c : cases) {
    db::detail::ConnectParams p =
        db::detail::make_connect_params(c.url, options, c.env_sslmode, c.env_timeout);
    EXPECT_EQ(value_of(p, "sslmode"), c.sslmode) << c.url;
    EXPECT_EQ(value_of(p, "connect_timeout"), c.timeout) << c.url;
    EXPECT_EQ(value_of(p, "dbname"), c.url) << "the URL itself goes to libpq, expanded there";
  }
}

TEST(OneLine, JoinsLibpqLinesWithOneBlank) {
  // Each line break and the blanks after it become one space, and the trailing newline is dropped.
  EXPECT_EQ(db::detail::one_line("connection to server failed: Connection refused\n\tIs the "
                                 "server running?\n"),
            "connection to server failed: Connection refused Is the server running?");
  EXPECT_EQ(db::detail::one_line("plain"), "plain");
}

}  // namespace
