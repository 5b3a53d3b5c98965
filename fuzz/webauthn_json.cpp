// The browser's JSON answers of passkey ceremonies and the client data inside them.
//
// Input: a byte choosing the reader, then the text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "webauthn/ceremony.h"
#include "webauthn/json_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = in.byte();
  const std::string_view text = in.rest();
  switch (which % 3) {
    case 0: {
      auto r = webauthn::parse_registration_response(text);
      if (!r.err && r.value.id.empty()) fuzz::fail("a registration without an id");
      break;
    }
    case 1: {
      auto r = webauthn::parse_authentication_response(text);
      if (!r.err && r.value.id.empty()) fuzz::fail("an assertion without an id");
      break;
    }
    case 2: (void)webauthn::parse_client_data(text); break;
  }
  return 0;
}
