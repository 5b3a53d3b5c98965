#pragma once
// What the site does with each event of the payment service, whether it came in a delivery
// on "/webhook" or is handled again from the kept events (`members -replay-event ID`).
//
// Events wanted (each one re-reads the subscription's state from the service: events come late,
// out of order and more than once, so the state an event carries is never used):
//   checkout.session.completed       records the new subscription of a customer
//   customer.subscription.updated    the subscription's state, plan and period
//   customer.subscription.deleted    the same (it ended)
//   customer.subscription.trial_will_end
//                                    the state, and a mail "your trial ends on <date>", once
//                                    per subscription and trial end
//   invoice.payment_failed           the state, and a mail "your payment failed; update your
//                                    payment method here", once per invoice
//   invoice.paid                     the state (a failed payment that went through after all)
//   payment_intent.succeeded, payment_method.attached, setup_intent.succeeded
//                                    checked to decode; nothing else
// Any other type is acknowledged and ignored.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task.h"
#include "handlers/app.h"
#include "payment/webhook.h"

namespace handlers {

// How handling an event ended: the answer to its delivery and the outcome kept with it.
struct EventOutcome {
  int status = 200;  // 200 done, 400 its object does not decode, 500 to be delivered again
  std::string text = "handled";  // "handled", "ignored", "rejected: <why>", "failed: <why>"
};

base::Task<EventOutcome> handle_event(const App& app, const payment::Event& event);

// Handles the kept event with this id again and records the new outcome. ErrNoRecord (with a
// cause) when no event has the id; the store's error when it cannot be read.
base::Task<base::Result<EventOutcome>> replay_event(const App& app, std::string_view event_id);

}  // namespace handlers
