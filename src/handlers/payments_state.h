#pragma once
// What the member pages say while the payment service cannot be used, and how its failures are
// logged.

#include <string>
#include <string_view>

#include "base/error.h"
#include "handlers/app.h"

namespace handlers {

// The member's words for a payment service that refuses the site's key.
inline constexpr std::string_view kPaymentsUnavailable = "Payments are not available right now";

// The notice of the home and account pages: payments not set up (no key), or not available
// (the service refuses the key); empty while payments work.
std::string payments_notice(const App& app);

// Logs "<doing>: <error>" for a failed call to the payment service, except for a refused key,
// which the client logs itself once a minute at most.
void log_payment_failure(std::string_view doing, const base::Error& err);

}  // namespace handlers
