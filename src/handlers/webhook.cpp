#include "handlers/webhook.h"

#include <chrono>

#include "base/log.h"
#include "handlers/failure.h"
#include "models/errors.h"

namespace handlers {
namespace {

// Retrieves the subscription and records its current status on the row with its id. Events
// arrive late, out of order and more than once, so the status carried in the event is not used.
// An error means the delivery should come again.
base::Task<base::Error> update_subscription_status(const App& app, const std::string& subscription_id) {
  auto current = co_await app.payments->get_subscription(subscription_id);
  if (current.err) {
    base::log::line(current.err.text());
    co_return current.err;
  }
  auto found = co_await app.subscriptions->update_from_service(current.value);
  if (found.err) {
    log_failure("Subscription " + current.value.id + " could not be updated", found.err);
    co_return found.err;
  }
  if (!found.value) base::log::line("No recorded subscription has the id " + current.value.id);
  co_return base::Error{};
}

void parse_failure(http::Response& w, const base::Error& err) {
  base::log::line("Error parsing webhook JSON: " + err.text());
  w.write_header(400);
}

}  // namespace

base::Task<base::Error> handle_checkout_session_completed(const App& app,
                                                         const payment::CheckoutSession& session) {
  auto subscription = co_await app.payments->get_subscription(session.subscription);
  if (subscription.err) {
    base::log::line(subscription.err.text());
    co_return subscription.err;
  }
  auto inserted = co_await app.subscriptions->insert(session.customer, subscription.value.id, session.id,
                                                     subscription.value.status);
  if (!inserted.err) {
    // The plan and period for the account page, from the same retrieval.
    auto details = co_await app.subscriptions->update_from_service(subscription.value);
    if (details.err) {
      log_failure("Subscription " + subscription.value.id + " could not be updated", details.err);
      co_return details.err;
    }
    co_return base::Error{};
  }
  log_failure("Checkout " + session.id + " was not recorded", inserted.err);
  // A customer that no account has: nothing to record, and redelivering will not change that.
  if (inserted.err == models::ErrNoRecord) co_return base::Error{};
  co_return inserted.err;
}

namespace {

// Counts the delivery with the status it was answered with, however the handler ends.
struct CountDelivery {
  WebhookCounters* counters;
  const http::Response& w;
  std::string type;
  ~CountDelivery() {
    if (counters) counters->record(type, w.status);
  }
};

}  // namespace

base::Task<void> webhook(const App& app, http::Response& w, http::Request& r) {
  CountDelivery counted{app.webhook_counters, w, {}};
  if (r.body_too_large || r.body.size() > kMaxWebhookBytes) {
    base::log::line("Error reading request body: http: request body too large");
    w.close = true;
    w.write_header(503);
    co_return;
  }
  std::string_view header = r.headers.value("Stripe-Signature");
  auto event = payment::construct_event(r.body, header, app.webhook_secret, std::chrono::system_clock::now());
  if (event.err) {
    base::log::line("Error verifying webhook signature: " + event.err.text());
    w.write_header(400);
    co_return;
  }

  const std::string& type = event.value.type;
  counted.type = type;
  const std::string& object = event.value.data_object_json;
  if (type == "checkout.session.completed") {
    auto session = payment::parse_checkout_session(object);
    if (session.err) co_return parse_failure(w, session.err);
    if (session.value.subscription.empty() || session.value.customer.empty()) {
      // A one-time payment, or a session without a customer: no subscription to record.
      base::log::line("Checkout session " + session.value.id + " has no subscription or customer; nothing recorded");
    } else if (co_await handle_checkout_session_completed(app, session.value)) {
      w.write_header(500);
      co_return;
    }
  } else if (type == "customer.subscription.updated" || type == "customer.subscription.deleted") {
    auto subscription = payment::parse_subscription_object(object);
    if (subscription.err) co_return parse_failure(w, subscription.err);
    if (co_await update_subscription_status(app, subscription.value.id)) {
      w.write_header(500);
      co_return;
    }
  } else if (type == "payment_intent.succeeded") {
    if (auto err = payment::validate_payment_intent(object)) co_return parse_failure(w, err);
  } else if (type == "payment_method.attached") {
    if (auto err = payment::validate_payment_method(object)) co_return parse_failure(w, err);
  } else if (type == "setup_intent.succeeded") {
    if (auto err = payment::validate_setup_intent(object)) co_return parse_failure(w, err);
  } else {
    base::log::line_soon("Unhandled event type: " + type);  // every delivery of such a type
  }
  w.write_header(200);
}

}  // namespace handlers
