// Signing in with a passkey, without a password: request options for any discoverable passkey
// of the site, then the authentication response, which starts the session as a sign-in with a
// password does.

#include <boost/json.hpp>

#include "base/log.h"
#include "handlers/activity_record.h"
#include "handlers/failure.h"
#include "handlers/passkey_check.h"
#include "handlers/sign_in_record.h"
#include "handlers/passkey_pages.h"
#include "http/cookies.h"
#include "http/local_path.h"
#include "http/url.h"
#include "models/errors.h"
#include "payment/json.h"

namespace handlers {
namespace {

constexpr const char* kUnavailable = "Signing in is not possible right now. Please try again in a moment.";

// The page to return to after signing in: the remembered one (the cookie the sign-in page
// receives), else the "next" member of the body; only a path of this site.
std::string return_page(const http::Request& r) {
  std::string next;
  auto remembered = http::cookie_values(r, kReturnCookie);
  if (!remembered.empty()) next = http::unescape(remembered.back(), false).value_or("");
  if (next.empty()) {
    if (auto body = payment::parse_json(r.body); !body.err && body.value.is_object()) {
      if (const auto* n = body.value.get_object().if_contains("next"); n && n->is_string()) next = n->get_string();
    }
  }
  return http::is_local_path(next) ? next : std::string();
}

}  // namespace

base::Task<void> login_passkey_options(const App& app, http::Response& w, http::Request& r) {
  if (r.method != "POST") co_return;
  if (!read_json_post(w, r)) co_return;
  if (!co_await take_passkey_attempt(app, w, r, "sign-in")) co_return;
  auto options = co_await passkey_request_options(app, models::ChallengePurpose::sign_in, 0);
  if (options.err) {
    log_failure("Passkey sign-in options", options.err);
    co_return json_error(w, 503, kUnavailable);
  }
  json_answer(w, 200, options.value);
}

base::Task<void> login_passkey(const App& app, http::Response& w, http::Request& r) {
  if (r.method != "POST") co_return;
  if (!read_json_post(w, r)) co_return;
  if (!co_await take_passkey_attempt(app, w, r, "sign-in")) co_return;
  auto used = co_await check_passkey_assertion(app, r.body, models::ChallengePurpose::sign_in, 0, true);
  if (used.err == ErrPasskeyRefused) {
    base::log::line("A passkey sign-in was refused: " + used.err.cause());
    co_return json_error(w, 400, kPasskeyRefusedMessage);
  }
  if (used.err) {
    log_failure("Passkey sign-in", used.err);
    co_return json_error(w, 503, kUnavailable);
  }
  auto account = co_await app.users->get_account(used.value.account_id);
  if (account.err == models::ErrNoRecord) co_return json_error(w, 400, kPasskeyRefusedMessage);
  if (account.err) {
    log_failure("Passkey sign-in", account.err);
    co_return json_error(w, 503, kUnavailable);
  }
  if (account.value.disabled) co_return json_error(w, 403, kAccountDisabledMessage);
  if (base::Error saved = co_await begin_sign_in(app, w, r, account.value, true)) {
    log_failure("The session cookie could not be written", saved);
    co_return json_error(w, 500, kUnavailable);
  }
  co_await record_activity(app, r, account.value.id, models::ActivityKind::sign_in_passkey);
  std::string next = return_page(r);
  if (!http::cookie_values(r, kReturnCookie).empty()) {
    http::Cookie forgotten{.name = kReturnCookie, .path = "/login", .max_age = -1, .http_only = true};
    w.headers.add("Set-Cookie", http::set_cookie_value(forgotten));
  }
  json_redirect(w, next.empty() ? "/account" : next);
}

}  // namespace handlers
