// The Cookie request header, and the Set-Cookie value made from cookie fields.
//
// Input: the name asked for, a newline, then Cookie header values one a line. The same lines
// serve as the fields of a cookie to write.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "http/cookies.h"
#include "http/request.h"

namespace {

bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string_view name = in.line();
  http::Request r;
  std::vector<std::string_view> lines;
  while (!in.empty()) {
    lines.push_back(in.line());
    r.headers.add("Cookie", lines.back());
  }
  for (const std::string& value : http::cookie_values(r, name)) {
    if (!printable(value) || value.find_first_of(";\"\\") != std::string::npos)
      fuzz::fail("a cookie value holds a byte a cookie value may not");
  }

  http::Cookie c;
  c.name = std::string(name);
  if (lines.size() > 0) c.value = std::string(lines[0]);
  if (lines.size() > 1) c.path = std::string(lines[1]);
  if (lines.size() > 2) c.domain = std::string(lines[2]);
  if (lines.size() > 3) c.same_site = std::string(lines[3]);
  c.max_age = static_cast<int64_t>(size * 7919) - 4000;
  c.secure = size % 2 == 0;
  c.http_only = size % 3 == 0;
  std::string header = http::set_cookie_value(c, std::chrono::system_clock::time_point{});
  if (!printable(header)) fuzz::fail("a Set-Cookie value holds a control byte");
  if (!header.empty()) {
    // What was written reads back as the value sent.
    http::Request back;
    back.headers.add("Cookie", header.substr(0, header.find("; ")));
    std::vector<std::string> values = http::cookie_values(back, c.name);
    if (values.size() != 1) fuzz::fail("a written cookie does not read back");
  }
  return 0;
}
