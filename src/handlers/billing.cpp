// The subscription page and the way to the billing portal.

#include "base/log.h"
#include "handlers/authenticated_user.h"
#include "handlers/pages.h"
#include "handlers/render.h"
#include "http/reply.h"

namespace handlers {
namespace {

// An account whose customer could not be created at registration (the payment service was down)
// gets it now, so that it can subscribe at all. Only a customer id stored on the account is used:
// a checkout for any other id could never be matched to the member.
void ensure_customer(const App& app, models::Account& account) {
  if (account.ID == 0 || !account.StripeID.empty()) return;
  auto customer = app.payments->create_customer(account.Firstname + " " + account.Lastname, account.Email);
  if (customer.err) {
    base::log::line(customer.err.text());
    return;
  }
  auto stored = app.users->ClaimStripeID(account.ID, customer.value.id);
  if (stored.err) base::log::line(stored.err.text());
  if (stored.value != customer.value.id) {
    // Not stored, or another request stored its own first: this one is of no use.
    if (auto err = app.payments->delete_customer(customer.value.id).err) base::log::line(err.text());
  }
  account.StripeID = stored.value;
}

}  // namespace

void subscribe_stripe(const App& app, http::Response& w, http::Request& r) {
  int32_t id = authenticated_user(app, w, r);
  models::Account record = app.users->GetAccount(id).value;
  ensure_customer(app, record);
  auto session = app.payments->create_customer_session(record.StripeID);
  if (session.err) base::log::line(session.err.text());

  PageSet page;
  if (!parse_or_fail(w, "subscribe_stripe.html", page)) return;
  templatedata data;
  data.AuthenticatedUser = id;
  data.Account = std::move(record);
  data.ClientSecret = session.value.client_secret;
  execute_or_fail(w, page, data);
}

void managebilling(const App& app, http::Response& w, http::Request& r) {
  int32_t id = authenticated_user(app, w, r);
  auto record = app.users->GetAccount(id);
  if (record.err) base::log::line(record.err.text());
  ensure_customer(app, record.value);
  auto portal = app.payments->create_portal_session(record.value.StripeID, app.baseurl + "/account");
  if (portal.err) base::log::line(portal.err.text());
  http::redirect_reply(w, r, portal.value.url, 303);
}

}  // namespace handlers
