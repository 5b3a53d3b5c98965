// Form bodies and query strings, and the percent-escaping behind them.
//
// Input: a byte choosing the method and content type, the query, a newline, then the body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "http/form.h"
#include "http/request.h"
#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  http::Request r;
  static const char* const kMethods[] = {"POST", "GET", "PUT", "PATCH"};
  static const char* const kTypes[] = {"application/x-www-form-urlencoded",
                                       "Application/X-WWW-Form-Urlencoded; charset=utf-8",
                                       "text/plain", ""};
  // Bits 0 and 1 pick the method and bits 2 and 3 the content type, so mode 0x06 gives PUT with
  // the mixed-case form type. The empty fourth type means no Content-Type header is added at all.
  r.method = kMethods[mode % 4];
  if (*kTypes[(mode / 4) % 4]) r.headers.add("Content-Type", kTypes[(mode / 4) % 4]);
  // Bit 7 is apart from the bits above, so every method and type pair is also tried with the body
  // marked as too large.
  r.body_too_large = (mode & 0x80) != 0;
  r.query = std::string(in.line());
  r.body = std::string(in.rest());

  // A small bound, so that inputs of modest size already reach past it.
  const size_t max_body = 1024;
  http::FormResult result = http::parse_form(r, max_body);
  if (result.form.body.size() + result.form.query.size() > http::kMaxFormFields)
    fuzz::fail("more fields than the bound");
  if (result.status == http::FormStatus::ok && result.err) fuzz::fail("an error beside ok");
  if (result.status != http::FormStatus::ok && !result.err) fuzz::fail("a failure without a reason");
  (void)result.form.get("a");
  (void)result.form.all("a");

  // Escaping and unescaping are inverses.
  std::optional<std::string> query = http::unescape(http::query_escape(r.body), true);
  if (!query || *query != r.body) fuzz::fail("a query component does not survive escaping");
  std::optional<std::string> path = http::unescape(http::escape_path(r.body), false);
  if (!path || *path != r.body) fuzz::fail("a path does not survive escaping");
  // Here only the absence of bytes above 0x7f is checked; there is no round trip back to the body.
  std::string header = http::hex_escape_non_ascii(r.body);
  for (unsigned char c : header)
    if (c >= 0x80) fuzz::fail("a byte above 0x7f left in a header value");
  return 0;
}
