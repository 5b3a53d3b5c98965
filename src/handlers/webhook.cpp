#include "handlers/webhook.h"

#include <chrono>

#include "base/log.h"
#include "handlers/failure.h"
#include "handlers/payment_events.h"
#include "models/errors.h"
#include "models/payment_events.h"

namespace handlers {

base::Task<base::Error> handle_checkout_session_completed(const App& app,
                                                         const payment::CheckoutSession& session) {
  auto subscription = co_await app.payments->get_subscription(session.subscription);
  if (subscription.err) {
    if (!payment::is_key_refused(subscription.err)) base::log::line(subscription.err.text());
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

  counted.type = event.value.type;

  // Every verified event is kept, once per event id: a redelivery of one dealt with already
  // has nothing to do. An event without an id cannot be told from another and is not kept.
  int64_t row = 0;
  if (app.payment_events != nullptr && !event.value.id.empty()) {
    auto kept = co_await app.payment_events->keep(event.value.id, event.value.type, event.value.created, r.body);
    if (kept.err) {
      log_failure("Event " + event.value.id + " could not be kept", kept.err);
      w.write_header(500);
      co_return;
    }
    if (models::is_done(kept.value.outcome)) {
      base::log::line_soon("Event " + event.value.id + " was handled before (" + kept.value.outcome + "); nothing to do");
      w.write_header(200);
      co_return;
    }
    row = kept.value.id;
  }
  EventOutcome outcome = co_await handle_event(app, event.value);
  // What the event changed shows on this process's next page at once, without waiting for the
  // database's announcement. An event names a customer, not an account: every member kept goes
  // (payment events are rare beside page views).
  if (app.member_cache && (outcome.text == "handled" || outcome.text.starts_with("failed")))
    app.member_cache->forget_everyone();
  if (row != 0) {
    if (auto err = co_await app.payment_events->finish(row, outcome.text)) {
      log_failure("How event " + event.value.id + " was handled could not be recorded", err);
    }
  }
  w.write_header(outcome.status);
}

}  // namespace handlers
