/*
 * Verifies and decodes the service's webhook deliveries. construct_event splits the signature
 * header into a timestamp and v1 signatures, then refuses a stale timestamp. It next compares each
 * signature in constant time with an HMAC-SHA256 of "<t>.<body>" under the secret, and only then
 * hands the body to decode_event. decode_event parses the body once, checks the event's member
 * kinds and moves data.object out of the tree. parse_kept_event skips the signature steps but
 * keeps the API version check, which construct_event lets its options turn off.
 */
#include "payment/webhook.h"

#include "base/crypto.h"
#include "base/strings.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>
#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "payment/client.h"
#include "payment/json.h"

namespace payment {
namespace {

namespace json = boost::json;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::string_view kNoHeader = "webhook has no Stripe-Signature header";
constexpr std::string_view kInvalidHeader = "webhook has invalid Stripe-Signature header";
constexpr std::string_view kNoValidSignature = "webhook had no valid signature";
constexpr std::string_view kNotInTolerance = "timestamp wasn't within tolerance";
// This text is a prefix: decode_event appends the reason after it.
constexpr std::string_view kBadJson = "Failed to parse webhook body json: ";


// A signed 64-bit decimal: an optional "+" or "-", then at least one digit, nothing else.
std::optional<int64_t> parse_time(std::string_view s) {
  // from_chars accepts a leading "-" but not "+", so the "+" is stripped here, and "+-5" or a lone
  // "+" is refused; "+123" gives 123, and a value beyond int64 gives nullopt.
  bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}


// Builds "<t>.<body>"; for example, t=12 and the body {} give "12.{}".
std::string signed_payload(int64_t t, std::string_view body) {
  std::string payload = std::to_string(t);
  payload += '.';
  payload += body;
  return payload;
}

// Whether a signature made at t is older than tolerance at now. Far-off times are settled in
// whole seconds first, so that converting them to the clock's resolution cannot overflow.
bool too_old(int64_t t, system_clock::time_point now, seconds tolerance) {
  int64_t now_s = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
  int64_t limit = tolerance.count();
  // With a tolerance of 300 s and now at 1000.4 s: t=1001 is never stale, and t=698 is stale at
  // once. t=699 falls to the exact comparison (301.4 s > 300 s, so stale), while t=1000 passes it
  // (0.4 s).
  if (t >= now_s + 1) return false;
  if (t < now_s - limit - 1) return true;
  return now - system_clock::time_point(seconds(t)) > tolerance;
}

bool kind_is(const json::value& v, std::initializer_list<json::kind> kinds) {
  // A null value is accepted for any member, just like an absent one.
  if (v.is_null()) return true;
  for (json::kind k : kinds) {
    if (v.kind() == k) return true;
  }
  return false;
}

// The event's members with their kinds; a wrong kind fails the decoding as it would for the
// service's own libraries.
base::Error check_event_members(const json::object& o) {
  using json::kind;
  struct EventShape {
    std::string_view name;
    std::initializer_list<kind> kinds;
  };
  const EventShape shapes[] = {
      {"id", {kind::string}},
      {"object", {kind::string}},
      {"account", {kind::string}},
      {"api_version", {kind::string}},
      {"type", {kind::string}},
      {"created", {kind::int64, kind::uint64}},
      {"pending_webhooks", {kind::int64, kind::uint64}},
      {"livemode", {kind::bool_}},
      // An object {id, idempotency_key}; older API versions sent the request id alone.
      {"request", {kind::object, kind::string}},
      {"data", {kind::object}},
  };
  // Absent members pass; the error names only the first member that has a wrong kind.
  for (const EventShape& s : shapes) {
    const json::value* v = member(o, s.name);
    if (v != nullptr && !kind_is(*v, s.kinds)) {
      return base::Error::make("event member \"" + std::string(s.name) +
                               "\" has the wrong JSON type");
    }
  }
  return {};
}

base::Result<Event> decode_event(std::string_view body) {
  base::Result<Event> r;
  auto fail = [&](const std::string& why) {
    r.err = base::Error::make(std::string(kBadJson) + why);
    return r;
  };
  auto parsed = parse_json(body);
  if (parsed.err) return fail(parsed.err.text());
  if (!parsed.value.is_object()) return fail("the event is not a JSON object");
  const json::object& o = parsed.value.as_object();
  if (base::Error e = check_event_members(o)) return fail(e.text());

  Event event;
  event.id = text_of(o, "id");
  event.type = text_of(o, "type");
  event.api_version = text_of(o, "api_version");
  // created is taken from either integer width; an unsigned value above INT64_MAX is clamped to
  // INT64_MAX, and a null leaves the Event's default.
  if (const json::value* created = member(o, "created"); created != nullptr && created->is_int64()) {
    event.created = created->as_int64();
  } else if (created != nullptr && created->is_uint64()) {
    event.created = static_cast<int64_t>(std::min<uint64_t>(created->as_uint64(), INT64_MAX));
  }
  // A null or absent data leaves has_data false. An object data must have an "object" member,
  // which may itself be null, and then has_data is true with a null data_object.
  if (const json::value* data = member(o, "data"); data != nullptr && data->is_object()) {
    const json::object& d = data->as_object();
    const json::value* object = member(d, "object");
    if (object == nullptr) return fail("the event's data has no \"object\" member");
    if (!object->is_object() && !object->is_null()) {
      return fail("the event's data \"object\" is not a JSON object");
    }
    if (const json::value* prev = member(d, "previous_attributes");
        prev != nullptr && !prev->is_object() && !prev->is_null()) {
      return fail("the event's data \"previous_attributes\" is not a JSON object");
    }
    event.has_data = true;
    // Moved out of the parsed event: the object's JSON is read once, and decoded from this tree.
    event.data_object = std::move(parsed.value.as_object().at("data").as_object().at("object"));
  }
  r.value = std::move(event);
  return r;
}

// The message names the received version, the client and kApiVersion, and the option that turns
// this check off.
std::string version_mismatch(std::string_view version) {
  return "Received event with API version " + std::string(version) + ", but the payment client " +
         std::string(kClientName) + " expects API version " + std::string(kApiVersion) +
         ". We recommend that you create the webhook endpoint at the payment service with API "
         "version " +
         std::string(kApiVersion) +
         ". Otherwise this check can be turned off with "
         "ConstructEventOptions::ignore_api_version_mismatch, at the risk of objects being "
         "decoded incorrectly.";
}

}  // namespace

// Decodes a body with no signature or timestamp check, and refuses any API version other than
// kApiVersion; no option allows a mismatch here.
base::Result<Event> parse_kept_event(std::string_view body) {
  auto event = decode_event(body);
  if (event.err) return event;
  if (event.value.api_version != kApiVersion) {
    return base::Result<Event>{{}, base::Error::make(version_mismatch(event.value.api_version))};
  }
  return event;
}

// Gives the hex of the HMAC-SHA256 over the same "<t>.<body>" text that construct_event checks, so
// a header "t=<t>,v1=<this>" can pass for that body and secret.
std::string compute_signature(int64_t t, std::string_view body, std::string_view secret) {
  return base::hex_encode(base::hmac_sha256(secret, signed_payload(t, body)));
}

base::Result<Event> construct_event(std::string_view body, std::string_view signature_header,
                                    std::string_view secret, system_clock::time_point now) {
  return construct_event(body, signature_header, secret, now, ConstructEventOptions{});
}

base::Result<Event> construct_event(std::string_view body, std::string_view signature_header,
                                    std::string_view secret, system_clock::time_point now,
                                    const ConstructEventOptions& options) {
  base::Result<Event> r;
  auto fail = [&](std::string_view text) {
    r.err = base::Error::make(std::string(text));
    return r;
  };
  if (signature_header.empty()) return fail(kNoHeader);

  std::optional<int64_t> t;
  std::vector<std::string> candidates;
  // Each comma-separated item must split into exactly a name and a value; an item with no "=" or
  // with a second "=" fails the whole header. A repeated t keeps the last one, v1 values that
  // hex_decode refuses are dropped silently, and other names are ignored.
  for (std::string_view item : base::split(signature_header, ',')) {
    std::vector<std::string_view> kv = base::split(item, '=');
    if (kv.size() != 2) return fail(kInvalidHeader);
    if (kv[0] == "t") {
      t = parse_time(kv[1]);
      if (!t) return fail(kInvalidHeader);
    } else if (kv[0] == "v1") {
      auto sig = base::hex_decode(kv[1]);
      if (!sig.err) candidates.push_back(std::move(sig.value));
    }
  }
  // This is checked before the timestamp, so a header with a t but no usable v1 is reported as
  // having no valid signature rather than as stale.
  if (candidates.empty()) return fail(kNoValidSignature);

  // The age is judged before any signature is compared: a stale delivery is refused as stale,
  // whatever its signatures.
  if (!t || too_old(*t, now, options.tolerance)) return fail(kNotInTolerance);
  // Anyone can compute an HMAC under the empty key, so without a secret nothing verifies.
  const std::string expected =
      secret.empty() ? std::string() : base::hmac_sha256(secret, signed_payload(*t, body));
  // One matching candidate is enough.
  bool valid = false;
  for (const std::string& c : candidates) {
    if (!expected.empty() && base::constant_time_equal(c, expected)) {
      valid = true;
      break;
    }
  }
  if (!valid) return fail(kNoValidSignature);

  // The body is parsed only after a signature matches, and a version mismatch fails only when the
  // options do not ignore it.
  auto event = decode_event(body);
  if (event.err) return event;
  if (event.value.api_version != kApiVersion && !options.ignore_api_version_mismatch) {
    return fail(version_mismatch(event.value.api_version));
  }
  return event;
}

}  // namespace payment
