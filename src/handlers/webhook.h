#pragma once
// Event deliveries of the payment service on "/webhook".

#include "base/error.h"
#include "base/task.h"
#include "handlers/app.h"
#include "http/request.h"
#include "http/response.h"
#include "payment/webhook.h"

namespace handlers {

// The largest delivery read; one byte more is answered 503 and the connection closed.
inline constexpr size_t kMaxWebhookBytes = 65536;

// Verifies the delivery's signature, decodes the event, keeps it (models/payment_events.h) and
// acts on it (handlers/payment_events.h); a redelivery of an event dealt with before is only
// answered. Answers 200 when the event is done with (or needs nothing), 400 for a delivery that
// cannot be verified or decoded, 500 when it could not be kept or recorded now, so that the
// service delivers it again, and 503 for a body over the limit. Every answer has an empty body.
base::Task<void> webhook(const App& app, http::Response& w, http::Request& r);

// Records the subscription of a completed checkout, with its current status at the service. An
// error means nothing was recorded and the delivery should come again.
base::Task<base::Error> handle_checkout_session_completed(const App& app,
                                                         const payment::CheckoutSession& session);

}  // namespace handlers
