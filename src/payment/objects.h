#pragma once
// Decoding of the payment service's objects that events carry (the `object` of an event's
// `data`, as the event's parsed tree: an event's JSON is read once). Each decoder refuses a value
// that is not a JSON object, and members of
// the wrong JSON kind for the service's published shape; null stands for an absent member, as
// the service writes it, and members it does not know are ignored.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace payment {

// A completed checkout. customer and subscription are the ids whether the service sent an id
// or the expanded object (whose "id" is taken); empty when absent or null.
struct CheckoutSession {
  std::string id;
  std::string customer;
  std::string subscription;
};

// A subscription as events about it carry it.
struct SubscriptionObject {
  std::string id;
  std::string status;
  std::string customer;
  // End of the trial, in seconds since the Unix epoch; 0 when there is none.
  int64_t trial_end = 0;
};

// An invoice, as the "invoice.*" events carry it. customer and subscription are ids (of an
// expanded object too); empty when absent or null.
struct InvoiceObject {
  std::string id;
  std::string customer;
  std::string subscription;
};

// The checkout session of a "checkout.session.completed" event.
base::Result<CheckoutSession> parse_checkout_session(const boost::json::value& object);

// The subscription of a "customer.subscription.*" event.
base::Result<SubscriptionObject> parse_subscription_object(const boost::json::value& object);

// The invoice of an "invoice.*" event.
base::Result<InvoiceObject> parse_invoice_object(const boost::json::value& object);

// Whether the value decodes as the service's payment intent, payment method or setup intent;
// nothing of them is used, so only the error is given.
base::Error validate_payment_intent(const boost::json::value& object);
base::Error validate_payment_method(const boost::json::value& object);
base::Error validate_setup_intent(const boost::json::value& object);

}  // namespace payment
