// The command-line flags, as the server defines them.
//
// Input: the arguments after the program name, separated by NUL bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  // Each NUL ends one argument, and whatever follows the last NUL is one more argument. An empty
  // input gives a single empty argument, and "-addr\0x\0" gives "-addr", "x" and "". The loop ends
  // only once find misses.
  for (;;) {
    size_t at = rest.find('\0');
    args.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  base::FlagSet set("members");
  std::string* addr = set.define_string("addr", "127.0.0.1:8080", "HTTP network addr");
  bool* production = set.define_bool("production", false, "Whether to use production port and TLS");
  std::string* baseurl = set.define_string("baseurl", "http://localhost:8080", "base URL");
  base::FlagSet::ParseResult result = set.parse(args);
  // Only an error outcome is required to carry a message; other outcomes are not checked.
  if (result.outcome == base::FlagSet::Outcome::error && result.error.empty())
    fuzz::fail("a parse error without a message");
  if (set.rest().size() > args.size()) fuzz::fail("more arguments left than given");
  (void)addr->size();
  (void)*production;
  (void)baseurl->size();
  (void)set.usage();
  return 0;
}
