/*
 * Turns each payment-service event into an EventOutcome whose status answers the delivery.
 * handle_event dispatches on the type, and replay_event runs a kept event through the same path
 * and stores the new outcome text with it. Subscription and invoice events go through
 * refresh_subscription, which asks the service for the subscription's present state and writes
 * that to the stored row, so the event's own copy supplies only ids, the customer and the trial
 * end. Mails about a trial ending or a failed payment go through notify_customer, which queues
 * them under a key built from the event. Decode errors become 400 through rejected, and errors
 * worth another delivery become 500 through failed.
 */
#include "handlers/payment_events.h"

#include <chrono>

#include <boost/json/value.hpp>

#include "base/log.h"
#include "handlers/failure.h"
#include "handlers/mail_texts.h"
#include "handlers/payments_state.h"
#include "handlers/render.h"
#include "handlers/webhook.h"
#include "models/errors.h"
#include "mail/sender.h"
#include "models/payment_events.h"

namespace handlers {
namespace {

// Logs the decode error and answers 400, the status the header gives to an object that does not
// decode; the text is what a replay keeps with the event.
EventOutcome rejected(const base::Error& err) {
  base::log::line("Error parsing webhook JSON: " + err.text());
  return {400, "rejected: " + err.text()};
}

// Answers 500 so the event is delivered again; the text uses describe(), where rejected uses
// text().
EventOutcome failed(const base::Error& err) { return {500, "failed: " + err.describe()}; }

// "15 January 2030" in UTC; empty for 0.
std::string readable_day(int64_t seconds) {
  // Zero or negative seconds (no trial end found) give an empty date rather than a day in 1970.
  if (seconds <= 0) return {};
  // %e pads a one-digit day with a space, so day 5 gives " 5 January 2030"; the next line drops
  // that space.
  std::string out = utc_text(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)), "%e %B %Y");
  if (!out.empty() && out[0] == ' ') out.erase(0, 1);
  return out;
}

// Retrieves the subscription and records its current state on the row with its id. An error
// means the event should come again.
base::Task<base::Result<payment::Subscription>> refresh_subscription(const App& app, const std::string& id) {
  auto current = co_await app.payments->get_subscription(id);
  if (current.err) {
    // A refused key is not logged here, since the client logs that itself, but the error is still
    // returned, so the event fails with 500.
    if (!payment::is_key_refused(current.err)) base::log::line(current.err.text());
    co_return current;
  }
  // Stores the state just fetched, not the event's; found.value is false when no stored row has
  // the id.
  auto found = co_await app.subscriptions->update_from_service(current.value);
  if (found.err) {
    log_failure("Subscription " + current.value.id + " could not be updated", found.err);
    // The fetched state is dropped, so the caller fails the event and the store is tried again on
    // the next delivery.
    co_return base::Result<payment::Subscription>{{}, found.err};
  }
  // A subscription with no row is only logged, not an error, so the event can still end with 200.
  if (!found.value) base::log::line("No recorded subscription has the id " + current.value.id);
  co_return current;
}

// Queues a mail about a payment to the account of customer, once per key. Nothing to send
// (no such account, no address) is no error; an error means the event should come again.
template <typename MakeMail>
base::Task<base::Error> notify_customer(const App& app, const std::string& customer, const std::string& key, MakeMail make) {
  // Without the event store nothing can be queued, and the event is still acknowledged.
  if (app.payment_events == nullptr) co_return base::Error{};
  auto contact = co_await app.payment_events->contact_of_customer(customer);
  if (contact.err == models::ErrNoRecord) {
    base::log::line("No account has customer " + customer + "; no mail about " + key);
    co_return base::Error{};
  }
  if (contact.err) co_return contact.err;
  // An account with no address gets no mail, and make is never called.
  if (contact.value.email.empty()) co_return base::Error{};
  mail::OutgoingMail m = make(contact.value);
  auto queued = co_await app.payment_events->queue_notice(key, m);
  // Only ErrUnavailable is returned (and fails the event with 500); any other queueing error is
  // logged and the event is acknowledged.
  if (queued.err) {
    log_failure("The mail about " + key + " could not be queued", queued.err);
    // A mail that could never be delivered (a bad address) is not worth another delivery.
    if (queued.err == models::ErrUnavailable) co_return queued.err;
    co_return base::Error{};
  }
  // The mailer is woken only when queue_notice reports a new mail and a mailer exists.
  if (queued.value && app.mailer) app.mailer->wake();
  co_return base::Error{};
}

base::Task<EventOutcome> on_subscription(const App& app, const boost::json::value& object, bool trial_will_end) {
  auto subscription = payment::parse_subscription_object(object);
  if (subscription.err) co_return rejected(subscription.err);
  // Every subscription event re-reads the state from the service; a failure answers 500 before any
  // mail is considered.
  auto current = co_await refresh_subscription(app, subscription.value.id);
  if (current.err) co_return failed(current.err);
  if (!trial_will_end) co_return EventOutcome{};
  int64_t trial_end = subscription.value.trial_end;
  // With no trial end in the event, a subscription the service reports as "trialing" uses its
  // current period end. For example, trial_end 0 with period end 1894665600 on subscription sub_1
  // gives the key "trial_ends:sub_1:1894665600".
  if (trial_end == 0 && current.value.status == "trialing") trial_end = current.value.current_period_end;
  // The trial end is part of the key: repeats of one event share a key, while a moved trial end
  // gives a new key and so a new mail.
  const std::string key = "trial_ends:" + subscription.value.id + ":" + std::to_string(trial_end);
  // Empty when no trial end was found; the mail is still made, with an empty date.
  const std::string date = readable_day(trial_end);
  if (auto err = co_await notify_customer(app, subscription.value.customer, key, [&](const models::CustomerContact& c) {
        return trial_ends_mail(app.baseurl, c.email, c.firstname, date);
      }))
    co_return failed(err);
  co_return EventOutcome{};
}

base::Task<EventOutcome> on_invoice(const App& app, const boost::json::value& object, bool payment_failed) {
  auto invoice = payment::parse_invoice_object(object);
  if (invoice.err) co_return rejected(invoice.err);
  // Invoices without a subscription skip the refresh and go straight to the mail decision.
  if (!invoice.value.subscription.empty()) {
    auto current = co_await refresh_subscription(app, invoice.value.subscription);
    if (current.err) co_return failed(current.err);
  }
  if (!payment_failed) co_return EventOutcome{};
  // Without an invoice id there is no key to hold the mail to one per invoice, so none is sent.
  if (invoice.value.id.empty()) co_return EventOutcome{};
  const std::string key = "payment_failed:" + invoice.value.id;
  if (auto err = co_await notify_customer(app, invoice.value.customer, key, [&](const models::CustomerContact& c) {
        return payment_failed_mail(app.baseurl, c.email, c.firstname);
      }))
    co_return failed(err);
  co_return EventOutcome{};
}

}  // namespace

base::Task<EventOutcome> handle_event(const App& app, const payment::Event& event) {
  const std::string& type = event.type;
  const boost::json::value& object = event.data_object;
  if (type == "checkout.session.completed") {
    auto session = payment::parse_checkout_session(object);
    if (session.err) co_return rejected(session.err);
    // Both ids are needed to record anything; when either is missing, the event answers 200
    // "ignored" rather than the default "handled".
    if (session.value.subscription.empty() || session.value.customer.empty()) {
      // A one-time payment, or a session without a customer: no subscription to record.
      base::log::line("Checkout session " + session.value.id + " has no subscription or customer; nothing recorded");
      co_return EventOutcome{200, "ignored"};
    }
    // A failure while recording the session answers 500, so the event is delivered again.
    if (auto err = co_await handle_checkout_session_completed(app, session.value)) co_return failed(err);
    co_return EventOutcome{};
  }
  // Updated and deleted are handled alike, because the refresh records whatever state the service
  // now reports.
  if (type == "customer.subscription.updated" || type == "customer.subscription.deleted")
    co_return co_await on_subscription(app, object, false);
  if (type == "customer.subscription.trial_will_end") co_return co_await on_subscription(app, object, true);
  if (type == "invoice.payment_failed") co_return co_await on_invoice(app, object, true);
  if (type == "invoice.paid") co_return co_await on_invoice(app, object, false);
  // These three types are only decoded: a bad object answers 400, and a good one answers 200
  // "handled".
  if (type == "payment_intent.succeeded") {
    if (auto err = payment::validate_payment_intent(object)) co_return rejected(err);
    co_return EventOutcome{};
  }
  if (type == "payment_method.attached") {
    if (auto err = payment::validate_payment_method(object)) co_return rejected(err);
    co_return EventOutcome{};
  }
  if (type == "setup_intent.succeeded") {
    if (auto err = payment::validate_setup_intent(object)) co_return rejected(err);
    co_return EventOutcome{};
  }
  base::log::line_soon("Unhandled event type: " + type);  // every delivery of such a type
  // 200 rather than 500, so an unknown type is not delivered again.
  co_return EventOutcome{200, "ignored"};
}

base::Task<base::Result<EventOutcome>> replay_event(const App& app, std::string_view event_id) {
  // Without the event store nothing can be replayed; the answer is ErrNoRecord, as for an unknown
  // id.
  if (app.payment_events == nullptr) co_return base::Result<EventOutcome>{{}, models::ErrNoRecord};
  auto kept = co_await app.payment_events->find(event_id);
  if (kept.err) co_return base::Result<EventOutcome>{{}, kept.err};
  EventOutcome outcome;
  // A kept payload that does not decode gets the same rejected outcome and log line as a live
  // delivery.
  auto event = payment::parse_kept_event(kept.value.payload);
  if (event.err) {
    outcome = rejected(event.err);
  } else {
    outcome = co_await handle_event(app, event.value);
  }
  // The outcome text is recorded even when handling failed; if recording fails, the outcome is
  // still returned together with the store's error.
  if (auto err = co_await app.payment_events->finish(kept.value.id, outcome.text))
    co_return base::Result<EventOutcome>{std::move(outcome), err};
  co_return base::Result<EventOutcome>{std::move(outcome), {}};
}

}  // namespace handlers
