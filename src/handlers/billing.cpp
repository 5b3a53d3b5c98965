// The subscription page and the way to the billing portal.

#include "base/log.h"
#include "handlers/authenticated_user.h"
#include "handlers/pages.h"
#include "handlers/render.h"
#include "http/reply.h"

namespace handlers {
namespace {

// An account whose customer could not be created at registration (the payment service was down)
// gets it now, so that it can subscribe at all. The stored id is used from then on.
void ensure_customer(const App& app, models::Account& account) {
  if (account.ID == 0 || !account.StripeID.empty()) return;
  auto customer = app.payments->create_customer(account.Firstname + " " + account.Lastname, account.Email);
  if (customer.err) {
    base::log::line(customer.err.text());
    return;
  }
  if (auto err = app.users->SetStripeID(account.ID, customer.value.id)) {
    base::log::line(err.text());
  }
  account.StripeID = customer.value.id;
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
