// Deliveries of the payment service's events: the signature header and the event JSON.
//
// Input: a mode byte, the Stripe-Signature header, a newline, then the body. Even mode: the
// header as given. Odd mode: the header is replaced by a valid signature of the body made now,
// so that the event decoding behind the signature check is reached too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "payment/webhook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool sign = in.byte() % 2 == 1;
  std::string header(in.line());
  const std::string_view body = in.rest();
  const std::string secret = "whsec_fuzz";
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  if (sign) header = "t=1700000000,v1=" + payment::compute_signature(1700000000, body, secret);

  base::Result<payment::Event> event = payment::construct_event(body, header, secret, now);
  if (!event.err && !sign && header.find("v1=") == std::string::npos)
    fuzz::fail("an event accepted without a signature");
  payment::ConstructEventOptions lenient;
  lenient.ignore_api_version_mismatch = true;
  lenient.tolerance = std::chrono::seconds(0);
  (void)payment::construct_event(body, header, secret, now, lenient);
  return 0;
}
