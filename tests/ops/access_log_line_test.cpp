// The access log's line: its time, duration and escaping, written without printf.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ops/access_log.h"

namespace {

using namespace std::chrono;

// The time is passed in as now, so the timestamp is fixed and each line can be compared exactly.
TEST(AccessLogLine, TimeDurationAndPath) {
  // 2026-12-16T18:45:01.007Z
  const system_clock::time_point now = system_clock::time_point(seconds(1797446701)) + milliseconds(7);
  struct Case {
    microseconds took;
    const char* shown;
  };
  // Durations are shown in seconds with three decimals, rounding half up on microseconds: 499 µs
  // gives 0.000, 500 gives 0.001, 1500 gives 0.002 and 999600 gives 1.000. A negative duration is
  // shown as 0.000.
  const std::vector<Case> cases = {
      {microseconds(0), "0.000"},       {microseconds(499), "0.000"},     {microseconds(500), "0.001"},
      {microseconds(1499), "0.001"},    {microseconds(1500), "0.002"},    {microseconds(999'600), "1.000"},
      {microseconds(61'234'500), "61.235"}, {microseconds(-5), "0.000"},
  };
  http::Request r;
  r.remote_addr = "127.0.0.1:50000";
  r.method = "GET";
  // The logged target drops the query and escapes the space as %20, while the %0A already present
  // stays as written.
  r.target = "/a%0Ab c?token=secret";
  // http_version 11 is written as HTTP/1.1; 20 gives HTTP/2.0 below.
  r.http_version = 11;
  for (const Case& c : cases) {
    // signed_in false ends the line with "visitor"; true gives "member".
    ops::AccessRecord a{.status = 200, .bytes = 1432, .took = c.took, .signed_in = false};
    EXPECT_EQ(ops::access_log_line(r, a, now),
              std::string("2026-12-16T18:45:01.007Z 127.0.0.1:50000 \"GET /a%0Ab%20c HTTP/1.1\" 200 1432 ") + c.shown +
                  " visitor")
        << c.took.count();
  }
  // The calendar of another second, on the same thread.
  ops::AccessRecord a{.status = 404, .bytes = 0, .took = milliseconds(4), .signed_in = true};
  r.http_version = 20;
  EXPECT_EQ(ops::access_log_line(r, a, system_clock::time_point(seconds(946684799)) + milliseconds(999)),
            "1999-12-31T23:59:59.999Z 127.0.0.1:50000 \"GET /a%0Ab%20c HTTP/2.0\" 404 0 0.004 member");
}

}  // namespace
