#pragma once
// Verification of the payment service's event deliveries: the "Stripe-Signature" header is an
// HMAC-SHA256 of "<time>.<body>" keyed with the endpoint's signing secret, and the body is the
// event as JSON.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "payment/objects.h"

namespace payment {

// How old a signature may be; older deliveries may be replays.
inline constexpr std::chrono::seconds kDefaultTolerance{300};

// The members of an event that the system uses. Other members are checked for their JSON kind
// and dropped.
struct Event {
  std::string id;
  std::string type;
  std::string api_version;
  // When the service made the event, in seconds since the Unix epoch; 0 when not given.
  int64_t created = 0;
  // Whether the event had a non-null `data`; data_object is then its `object` (null when the
  // service sent null), as parsed with the event, for the decoders of payment/objects.h.
  bool has_data = false;
  boost::json::value data_object;
};

struct ConstructEventOptions {
  std::chrono::seconds tolerance = kDefaultTolerance;
  // Accepts events of another API version, whose objects may then not decode as expected.
  bool ignore_api_version_mismatch = false;
};

// Verifies a delivery and decodes its event. signature_header is the first value of the
// "Stripe-Signature" header (empty when absent), secret the endpoint's signing secret taken as
// bytes, now the present time. The checks run in this order and the first failure ends them:
//   1. empty header: "webhook has no Stripe-Signature header";
//   2. an item of the ","-separated header that is not one key "=" one value, or a "t" that is
//      not a signed 64-bit decimal: "webhook has invalid Stripe-Signature header"; a "v1" that
//      is not hexadecimal is skipped, other keys are ignored, nothing is trimmed;
//   3. no "v1" signature: "webhook had no valid signature";
//   4. a signing time more than the tolerance in the past, or none:
//      "timestamp wasn't within tolerance" (a time in the future passes);
//   5. no "v1" equal to HMAC-SHA256(secret, "<t>.<body>") (constant-time, in header order):
//      "webhook had no valid signature"; with an empty secret no signature is valid;
//   6. a body that is not an event object: "Failed to parse webhook body json: <reason>";
//   7. an api_version (absent: empty) other than "2024-04-10": a text beginning
//      "Received event with API version <version>".
base::Result<Event> construct_event(std::string_view body, std::string_view signature_header,
                                    std::string_view secret,
                                    std::chrono::system_clock::time_point now);
base::Result<Event> construct_event(std::string_view body, std::string_view signature_header,
                                    std::string_view secret,
                                    std::chrono::system_clock::time_point now,
                                    const ConstructEventOptions& options);

// Decodes an event kept after its delivery was verified (for handling it again), with the
// checks 6 and 7 of construct_event and their messages; no signature is asked for.
base::Result<Event> parse_kept_event(std::string_view body);

// The "v1" signature of a payload signed at time t: lower-case hexadecimal of
// HMAC-SHA256(secret, "<t>.<body>"). For the sending side of tests and tools.
std::string compute_signature(int64_t t, std::string_view body, std::string_view secret);

}  // namespace payment
