// The payment service's answers and event objects, as JSON text.
//
// Input: a byte choosing the decoder, then the JSON text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "payment/json.h"
#include "payment/objects.h"

namespace {

// The depth of arrays and objects in v.
size_t depth(const boost::json::value& v) {
  // A scalar has depth 0 and each enclosing array or object adds one. So {"a":[1]} has depth 2,
  // and an empty object or array has depth 1.
  size_t deepest = 0;
  if (const boost::json::object* o = v.if_object()) {
    for (const auto& member : *o) deepest = std::max(deepest, depth(member.value()));
    return deepest + 1;
  }
  if (const boost::json::array* a = v.if_array()) {
    for (const boost::json::value& item : *a) deepest = std::max(deepest, depth(item));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = in.byte();
  const std::string_view text = in.rest();
  // The byte modulo 6 picks the decoder, so 6 and 0 both reach the plain parse. Cases 1 to 5 hand
  // their decoder whatever value parse_json yields, whether it failed or not.
  switch (which % 6) {
    case 0: {
      base::Result<boost::json::value> v = payment::parse_json(text);
      // On a failure the value must stay null, so the member lookup below finds no object to look
      // in.
      if (v.err && !v.value.is_null()) fuzz::fail("a value beside an error");
      if (!v.err && depth(v.value) > payment::kMaxJsonDepth) fuzz::fail("nesting past the bound");
      if (const boost::json::object* o = v.value.if_object()) (void)payment::member(*o, "id");
      break;
    }
    case 1: (void)payment::parse_checkout_session(payment::parse_json(text).value); break;
    case 2: (void)payment::parse_subscription_object(payment::parse_json(text).value); break;
    case 3: (void)payment::validate_payment_intent(payment::parse_json(text).value); break;
    case 4: (void)payment::validate_payment_method(payment::parse_json(text).value); break;
    case 5: (void)payment::validate_setup_intent(payment::parse_json(text).value); break;
  }
  return 0;
}
