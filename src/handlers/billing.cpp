// The subscription page and the way to the billing portal.

#include "base/log.h"
#include "handlers/account_page.h"
#include "handlers/failure.h"
#include "handlers/flash.h"
#include "handlers/pages.h"
#include "handlers/payments_state.h"
#include "handlers/render.h"
#include "models/subscription.h"
#include "http/reply.h"

namespace handlers {
namespace {

// An account whose customer could not be created at registration (the payment service was down)
// gets it now, so that it can subscribe at all. Only a customer id stored on the account is used:
// a checkout for any other id could never be matched to the member. Failures are logged here
// and leave the id empty; the page then shows no pricing table.
base::Task<void> ensure_customer(const App& app, models::Account& account) {
  if (account.id == 0 || !account.stripe_id.empty()) co_return;
  std::string name = account.firstname + " " + account.lastname;
  auto customer = co_await app.payments->create_customer(name, account.email);
  if (customer.err) {
    log_payment_failure("Account " + std::to_string(account.id) + ": the customer could not be created", customer.err);
    co_return;
  }
  auto stored = co_await app.users->claim_stripe_id(account.id, customer.value.id);
  if (stored.err) log_failure("Account " + std::to_string(account.id) + ": the customer could not be stored", stored.err);
  if (stored.value != customer.value.id) {
    // Not stored, or another request stored its own first: this one is of no use.
    if (auto gone = co_await app.payments->delete_customer(customer.value.id); gone.err)
      log_failure("The unused customer " + customer.value.id + " could not be deleted", gone.err);
  }
  account.stripe_id = stored.value;
}

// The path of the site's page named by the request's Referer ("/", "/subscribe", "/account"...);
// empty when there is none. Only used to choose which of the member pages to show again.
std::string_view referring_page(const http::Request& r) {
  std::string_view ref = r.headers.value("Referer");
  if (ref.size() > 2048) return {};
  size_t scheme = ref.find("://");
  if (scheme != std::string_view::npos) {
    size_t path = ref.find('/', scheme + 3);
    ref = path == std::string_view::npos ? std::string_view("/") : ref.substr(path);
  }
  return ref.substr(0, ref.find_first_of("?#"));
}

}  // namespace

base::Task<void> subscribe(const App& app, const SignedIn& who, http::Response& w, http::Request&) {
  models::Account record = who.member.account;
  // Without a payment service nothing is asked of it: the page says payments are not set up.
  const bool payments_on = app.payments->configured();
  // A member whose subscription goes on (even one whose payment failed) is sent to the billing
  // portal: a second subscription would charge them twice.
  if (!models::is_ended(who.member.subscription_status)) {
    PageSet page;
    if (!parse_or_fail(w, "subscribe_stripe.html", page)) co_return;
    TemplateData data = member_page_data(who);
    data.payments_off = !payments_on;
    data.already_member = true;
    execute_or_fail(w, page, data);
    co_return;
  }
  if (payments_on) co_await ensure_customer(app, record);
  std::string client_secret;
  if (payments_on && !record.stripe_id.empty()) {
    auto session = co_await app.payments->create_customer_session(record.stripe_id);
    if (session.err) log_payment_failure("The customer session could not be opened", session.err);
    client_secret = session.value.client_secret;
  }

  PageSet page;
  if (!parse_or_fail(w, "subscribe_stripe.html", page)) co_return;
  TemplateData data;
  data.authenticated_user = who.id;
  data.account = std::move(record);
  data.client_secret = std::move(client_secret);
  data.payments_off = !payments_on;
  if (payments_on && client_secret.empty() && app.payments->health().key_refused)
    data.payments_notice = std::string(kPaymentsUnavailable) + ".";
  execute_or_fail(w, page, data);
}

base::Task<void> manage_billing(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (!app.payments->configured()) {
    if (base::Error err = set_flash(app, w, r, Flash::billing_off)) log_failure("The flash cookie could not be written", err);
    http::redirect_reply(w, r, "/account", 303);
    co_return;
  }
  models::Account record = who.member.account;
  co_await ensure_customer(app, record);
  base::Result<payment::PortalSession> portal{{}, base::Error::make("the account has no customer at the payment service")};
  if (!record.stripe_id.empty()) {
    portal = co_await app.payments->create_portal_session(record.stripe_id, app.baseurl + "/account");
    if (portal.err) log_payment_failure("The billing portal could not be opened", portal.err);
  }
  if (!portal.err && !portal.value.url.empty()) {
    http::redirect_reply(w, r, portal.value.url, 303);
    co_return;
  }
  // The member stays on the page the way to billing was taken from, told why it did not open.
  std::string why = payment::is_key_refused(portal.err) || app.payments->health().key_refused
                        ? std::string(kPaymentsUnavailable) +
                              ", so the billing portal cannot be opened. Nothing has changed. Please try again later."
                        : "The billing portal cannot be opened right now: our payment provider did not answer. "
                          "Nothing has changed. Please try again in a few minutes.";
  const std::string_view from = referring_page(r);
  const char* page_file = from == "/" ? "index.html" : from == "/subscribe" ? "subscribe_stripe.html" : "account.html";
  PageSet page;
  if (!parse_or_fail(w, page_file, page)) co_return;
  TemplateData data = member_page_data(who);
  data.account.stripe_id = record.stripe_id;
  if (from == "/subscribe") {
    data.payments_notice = std::move(why);
  } else {
    data.form_errors["generic"] = std::move(why);
    data.payments_notice = payments_notice(app);
  }
  w.headers.set("Retry-After", "60");
  w.write_header(503);
  if (from != "/" && from != "/subscribe") co_return co_await render_account_page(app, who, w, std::move(data));
  execute_or_fail(w, page, data);
}

}  // namespace handlers
