/*
 * Checks the JSON kinds of members in the service's objects and pulls out the few fields the
 * application uses. Each parser or validator hands decode a list of Shapes. decode checks the
 * object's common members, then the listed ones, through check_member; check_member tests kinds
 * with has_kind and words the expected kinds with kinds_text. Ids are read only after every check
 * passes, and expandable_id turns a plain id or an expanded object into the same string. Members
 * in neither list are never looked at.
 */
#include "payment/objects.h"

#include <boost/json.hpp>
#include <initializer_list>

#include "payment/json.h"

namespace payment {
namespace {

namespace json = boost::json;

// The JSON kinds a member may have; null is always allowed.
enum Kind : unsigned {
  // These are bit flags, so one Shape can allow several kinds at once; kinds_text and has_kind
  // read them bit by bit.
  kText = 1,
  kInteger = 2,  // a whole number written without fraction or exponent
  kNumber = 4,
  kBool = 8,
  kObject = 16,
  kArray = 32,
  // An id, or the object it names when the sender expanded it.
  kExpandable = kText | kObject,
};

// One member's name and the bit set of kinds allowed for it.
struct Shape {
  std::string_view name;
  unsigned kinds;
};

// Lists the allowed kinds in bit order for an error message; for example, kExpandable gives "a
// string or an object".
std::string kinds_text(unsigned kinds) {
  std::string out;
  auto add = [&](unsigned k, const char* word) {
    if (!(kinds & k)) return;
    if (!out.empty()) out += " or ";
    out += word;
  };
  add(kText, "a string");
  add(kInteger, "an integer");
  add(kNumber, "a number");
  add(kBool, "a boolean");
  add(kObject, "an object");
  add(kArray, "an array");
  return out;
}

// Null passes for any set. An integer of either width satisfies kInteger or kNumber, but a value
// the parser read as a double (such as 5.0) satisfies only kNumber, so it fails a kInteger member.
bool has_kind(const json::value& v, unsigned kinds) {
  switch (v.kind()) {
    case json::kind::null: return true;
    case json::kind::string: return kinds & kText;
    case json::kind::int64:
    case json::kind::uint64: return kinds & (kInteger | kNumber);
    case json::kind::double_: return kinds & kNumber;
    case json::kind::bool_: return kinds & kBool;
    case json::kind::object: return kinds & kObject;
    case json::kind::array: return kinds & kArray;
  }
  return false;
}

// Members that every object of the service has.
constexpr Shape kCommon[] = {{"id", kText},
                             {"object", kText},
                             {"created", kInteger},
                             {"livemode", kBool},
                             {"metadata", kObject}};

// An absent member passes. Only a present one of a wrong kind, or an expanded object whose id is
// not a string, gives an error; the message leaves out the object's name, which decode adds.
base::Error check_member(const json::object& o, const Shape& s) {
  const json::value* v = member(o, s.name);
  if (v == nullptr) return {};
  if (!has_kind(*v, s.kinds)) {
    return base::Error::make("member \"" + std::string(s.name) + "\" is not " +
                             kinds_text(s.kinds));
  }
  // This applies only to members that allow both text and object, the expandable ones; a missing
  // or null id inside the expanded object still passes.
  if ((s.kinds & kObject) && (s.kinds & kText) && v->is_object()) {
    const json::value* id = member(v->as_object(), "id");
    if (id != nullptr && !id->is_string() && !id->is_null()) {
      return base::Error::make("member \"" + std::string(s.name) +
                               "\" has an \"id\" that is not a string");
    }
  }
  return {};
}

// Checks that value is an object and the kind of each common member and each member named in
// shape; an expanded object must carry a string (or null) "id".
base::Result<const json::object*> decode(std::string_view what, const json::value& value,
                                         std::initializer_list<Shape> shape) {
  // The pointer on success points into value, so it stays valid only while the caller's value
  // lives.
  base::Result<const json::object*> r{nullptr, {}};
  auto fail = [&](std::string why) {
    r.err = base::Error::make(std::string(what) + ": " + why);
    return r;
  };
  const json::object* o = value.if_object();
  if (o == nullptr) return fail("not a JSON object");
  // Common members are checked before the listed ones, and the first failure ends the check, e.g.
  // "invoice: member \"created\" is not an integer".
  for (const Shape& s : kCommon) {
    if (base::Error e = check_member(*o, s)) return fail(e.text());
  }
  for (const Shape& s : shape) {
    if (base::Error e = check_member(*o, s)) return fail(e.text());
  }
  r.value = o;
  return r;
}


// The id of an expandable member: the string itself, or the "id" of the expanded object.
std::string expandable_id(const json::object& o, std::string_view name) {
  // A null or any other kind gives an empty string, as does an expanded object without a string
  // id.
  const json::value* v = member(o, name);
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_object()) return text_of(v->as_object(), "id");
  return {};
}

}  // namespace

base::Result<CheckoutSession> parse_checkout_session(const json::value& object) {
  base::Result<CheckoutSession> r;
  auto o = decode("checkout session", object,
                  {{"customer", kExpandable},
                   {"subscription", kExpandable},
                   {"payment_intent", kExpandable},
                   {"invoice", kExpandable},
                   {"amount_subtotal", kInteger},
                   {"amount_total", kInteger},
                   {"currency", kText},
                   {"customer_email", kText},
                   {"customer_details", kObject},
                   {"client_reference_id", kText},
                   {"expires_at", kInteger},
                   {"mode", kText},
                   {"payment_status", kText},
                   {"status", kText},
                   {"success_url", kText},
                   {"cancel_url", kText},
                   {"url", kText},
                   {"line_items", kObject}});
  if (o.err) {
    r.err = o.err;
    return r;
  }
  // Only three fields are kept; the other listed members are checked for their kind and then
  // ignored.
  r.value.id = text_of(*o.value, "id");
  r.value.customer = expandable_id(*o.value, "customer");
  r.value.subscription = expandable_id(*o.value, "subscription");
  return r;
}

base::Result<SubscriptionObject> parse_subscription_object(const json::value& object) {
  base::Result<SubscriptionObject> r;
  auto o = decode("subscription", object,
                  {{"status", kText},
                   {"customer", kExpandable},
                   {"items", kObject},
                   {"latest_invoice", kExpandable},
                   {"default_payment_method", kExpandable},
                   {"cancel_at_period_end", kBool},
                   {"canceled_at", kInteger},
                   {"current_period_start", kInteger},
                   {"current_period_end", kInteger},
                   {"start_date", kInteger},
                   {"trial_end", kInteger},
                   {"trial_start", kInteger},
                   {"currency", kText}});
  if (o.err) {
    r.err = o.err;
    return r;
  }
  r.value.id = text_of(*o.value, "id");
  r.value.status = text_of(*o.value, "status");
  r.value.customer = expandable_id(*o.value, "customer");
  // trial_end is kept only when it is held as int64; a null, an absent member or an unsigned value
  // too large for int64 leaves 0.
  if (const json::value* t = member(*o.value, "trial_end"); t != nullptr && t->is_int64()) r.value.trial_end = t->as_int64();
  return r;
}

base::Result<InvoiceObject> parse_invoice_object(const json::value& object) {
  base::Result<InvoiceObject> r;
  auto o = decode("invoice", object,
                  {{"customer", kExpandable},
                   {"subscription", kExpandable},
                   {"status", kText},
                   {"billing_reason", kText},
                   {"amount_due", kInteger},
                   {"amount_paid", kInteger},
                   {"attempt_count", kInteger},
                   {"currency", kText},
                   {"hosted_invoice_url", kText},
                   {"next_payment_attempt", kInteger},
                   {"lines", kObject}});
  if (o.err) {
    r.err = o.err;
    return r;
  }
  r.value.id = text_of(*o.value, "id");
  r.value.customer = expandable_id(*o.value, "customer");
  r.value.subscription = expandable_id(*o.value, "subscription");
  return r;
}

// Checks in the same way as the parsers but builds no record, so only the error is returned.
base::Error validate_payment_intent(const json::value& object) {
  return decode("payment intent", object,
                {{"amount", kInteger},
                 {"amount_capturable", kInteger},
                 {"amount_received", kInteger},
                 {"currency", kText},
                 {"status", kText},
                 {"customer", kExpandable},
                 {"payment_method", kExpandable},
                 {"latest_charge", kExpandable},
                 {"client_secret", kText},
                 {"description", kText},
                 {"receipt_email", kText},
                 {"payment_method_types", kArray},
                 {"canceled_at", kInteger}})
      .err;
}

base::Error validate_payment_method(const json::value& object) {
  return decode("payment method", object,
                {{"type", kText},
                 {"customer", kExpandable},
                 {"billing_details", kObject},
                 {"card", kObject}})
      .err;
}

base::Error validate_setup_intent(const json::value& object) {
  return decode("setup intent", object,
                {{"status", kText},
                 {"usage", kText},
                 {"customer", kExpandable},
                 {"payment_method", kExpandable},
                 {"client_secret", kText},
                 {"description", kText},
                 {"payment_method_types", kArray}})
      .err;
}

}  // namespace payment
