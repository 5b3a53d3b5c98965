/*
 * Tests base::FlagSet with one string flag and one bool flag: each argument form, stopping at the
 * first non-flag, help, the exact error messages, and the usage text.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace {

// Everything one parse leaves behind, so a table row can be compared field by field.
struct Parsed {
  base::FlagSet::Outcome outcome;
  std::string error, addr;
  bool production;
  std::vector<std::string> rest;
};

// A fresh FlagSet each call keeps one case's values from leaking into the next.
Parsed parse(std::vector<std::string> args) {
  base::FlagSet set("members");
  std::string* addr = set.define_string("addr", "127.0.0.1:8080", "HTTP network addr");
  bool* production = set.define_bool("production", false, "Whether to use production port and TLS");
  auto r = set.parse(args);
  // The pointers from define_string and define_bool are read after parse, which writes through
  // them.
  return {r.outcome, r.error, *addr, *production, set.rest()};
}

// The table shows that a bool never takes the next argument ("-production false" leaves "false" in
// rest), that a string flag takes it even when it looks like a flag, that "--" is consumed and
// ends parsing, and that a lone "-" is a plain argument.
TEST(FlagSet, Forms) {
  using O = base::FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string error, addr;
    bool production;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, O::ok, "", "127.0.0.1:8080", false, {}},
      {{"-addr", ":9"}, O::ok, "", ":9", false, {}},
      {{"--addr=:9"}, O::ok, "", ":9", false, {}},
      {{"-addr="}, O::ok, "", "", false, {}},
      {{"-addr", "-production"}, O::ok, "", "-production", false, {}},  // the next argument is the value
      {{"-production"}, O::ok, "", "127.0.0.1:8080", true, {}},
      {{"--production=false"}, O::ok, "", "127.0.0.1:8080", false, {}},
      {{"-production=T"}, O::ok, "", "127.0.0.1:8080", true, {}},
      {{"-production", "false"}, O::ok, "", "127.0.0.1:8080", true, {"false"}},
      {{"x", "-production"}, O::ok, "", "127.0.0.1:8080", false, {"x", "-production"}},
      {{"--", "-production"}, O::ok, "", "127.0.0.1:8080", false, {"-production"}},
      {{"-", "-production"}, O::ok, "", "127.0.0.1:8080", false, {"-", "-production"}},
      {{"-h"}, O::help, "", "127.0.0.1:8080", false, {}},
      {{"--help"}, O::help, "", "127.0.0.1:8080", false, {}},
      {{"-nope"}, O::error, "flag provided but not defined: -nope", "127.0.0.1:8080", false, {}},
      {{"-addr"}, O::error, "flag needs an argument: -addr", "127.0.0.1:8080", false, {}},
      {{"-production=yes"}, O::error, "invalid boolean value \"yes\" for -production: parse error", "127.0.0.1:8080", false, {}},
      {{"-=x"}, O::error, "bad flag syntax: -=x", "127.0.0.1:8080", false, {}},
      {{"---addr"}, O::error, "bad flag syntax: ---addr", "127.0.0.1:8080", false, {}},
  };
  for (const auto& c : cases) {
    std::string label;
    // The arguments joined with spaces name the failing case.
    for (const auto& a : c.args) label += a + " ";
    Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << label;
    EXPECT_EQ(p.error, c.error) << label;
    // After help or an error only the outcome and message are checked, not the flag values or
    // rest.
    if (c.outcome == O::ok) {
      EXPECT_EQ(p.addr, c.addr) << label;
      EXPECT_EQ(p.production, c.production) << label;
      EXPECT_EQ(p.rest, c.rest) << label;
    }
  }
}

// Usage sorts flags by name whatever the definition order. A string flag shows "string" and a
// quoted default unless the default is empty, and the bool with default false shows neither.
TEST(FlagSet, UsageListsFlagsSortedWithDefaults) {
  base::FlagSet set("./members");
  set.define_string("prodaddr", ":443", "HTTP network addr");
  set.define_bool("production", false, "Whether to use production port and TLS");
  set.define_string("addr", "127.0.0.1:8080", "HTTP network addr");
  set.define_string("empty", "", "no default shown");
  EXPECT_EQ(set.usage(),
            "Usage of ./members:\n"
            "  -addr string\n    \tHTTP network addr (default \"127.0.0.1:8080\")\n"
            "  -empty string\n    \tno default shown\n"
            "  -prodaddr string\n    \tHTTP network addr (default \":443\")\n"
            "  -production\n    \tWhether to use production port and TLS\n");
}

}  // namespace
