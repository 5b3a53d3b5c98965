/*
 * Derives the member pages' payment notice from the client's setup and health, and keeps
 * refused-key errors out of failure logs.
 */
#include "handlers/payments_state.h"

#include "handlers/failure.h"
#include "payment/client.h"

namespace handlers {

std::string payments_notice(const App& app) {
  // Checked in order: a missing or unconfigured client gives the not-set-up text before health()
  // is asked, and only then does a refused key give the unavailable text.
  if (app.payments == nullptr || !app.payments->configured())
    return "Payments are not set up on this site, so memberships cannot be bought or managed here yet.";
  if (app.payments->health().key_refused)
    return std::string(kPaymentsUnavailable) + ". Your membership is unchanged; please try again later.";
  return {};
}

void log_payment_failure(std::string_view doing, const base::Error& err) {
  if (payment::is_key_refused(err)) return;
  log_failure(doing, err);
}

}  // namespace handlers
