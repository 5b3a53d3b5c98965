// Which paths a page may send the browser back to after signing in.

#include <gtest/gtest.h>

#include <string>

#include "http/local_path.h"

namespace {

// In these cases is_local_path accepts a target only when it starts with a single slash and holds
// printable ASCII with no doubled slash and no backslash. A leading space, a scheme, a control
// byte, a space, DEL or a non-ASCII byte is refused. Dot segments such as "/a/b/../c" pass
// unchanged. The 1024-byte path is the longest one accepted, and 1025 bytes is refused.
TEST(HttpLocalPath, OnlyPathsOfThisSite) {
  struct Case {
    std::string target;
    bool local;
  };
  const Case cases[] = {
      {"/", true},
      {"/account", true},
      {"/subscribe?plan=gold&x=%2F%2F", true},
      {"/a/b/../c", true},
      {"", false},
      {"account", false},
      {"//evil.example", false},
      {"///evil.example", false},
      {"/\\evil.example", false},
      {"\\\\evil.example", false},
      {"/a//b", false},
      {"/a\\b", false},
      {"https://evil.example/", false},
      {"javascript:alert(1)", false},
      {" /account", false},
      {"/\t/evil.example", false},
      {"/\n/evil.example", false},
      {"/a\rb", false},
      {std::string("/a\0b", 4), false},
      {"/a b", false},
      {"/\x7f", false},
      {"/caf\xc3\xa9", false},
      {"/" + std::string(1023, 'a'), true},
      {"/" + std::string(1024, 'a'), false},
  };
  // The target is streamed after a failed check so that the failing case is named in the output.
  for (const Case& c : cases) EXPECT_EQ(http::is_local_path(c.target), c.local) << c.target;
}

}  // namespace
