/*
 * Builds WebAuthn request options and checks authentication responses for the passkey routes, and
 * holds the JSON answer, JSON post and throttling helpers that those routes call first. A
 * challenge ties the two ceremonies together: passkey_request_options stores one for a purpose and
 * account, and check_passkey_assertion spends it before it loads the stored credential, verifies
 * the signature and records the new counter. Refusals come back as ErrPasskeyRefused with a cause
 * for the log, and other errors are database failures.
 */
#include "handlers/passkey_check.h"

#include <boost/json.hpp>

#include "base/log.h"
#include "handlers/failure.h"
#include "http/client_address.h"
#include "models/errors.h"
#include "models/throttle.h"
#include "webauthn/ceremony.h"
#include "webauthn/json_forms.h"

namespace handlers {

// Callers compare results against this value; the cause passed through because() carries the
// specific reason.
const base::Error ErrPasskeyRefused = base::Error::make("passkey refused");

namespace {

// Passkey requests allowed per client address and window (options and answers both count).
constexpr int32_t kMaxPasskeyRequestsPerAddress = 100;

// Keeps only the credential id and transports that an allow list needs, in the listing's order.
std::vector<webauthn::KnownCredential> known(const std::vector<models::PasskeyListing>& passkeys) {
  std::vector<webauthn::KnownCredential> out;
  for (const auto& p : passkeys) out.push_back({p.credential_id, p.transports});
  return out;
}

}  // namespace

base::Result<webauthn::RelyingParty> relying_party(const App& app) {
  return webauthn::relying_party_from_baseurl(app.baseurl, app.site_name);
}

base::Task<base::Result<std::string>> passkey_request_options(const App& app, models::ChallengePurpose purpose,
                                                              int32_t account_id) {
  auto rp = relying_party(app);
  if (rp.err) co_return rp.err;
  webauthn::RequestOptions options;
  // Account 0 leaves the allow list empty, so the browser may offer any discoverable passkey of
  // the site.
  if (account_id != 0) {
    auto passkeys = co_await app.passkeys->list(account_id);
    if (passkeys.err) co_return passkeys.err;
    options.allow = known(passkeys.value);
    options.user_verification = "preferred";
  }
  // The challenge is stored under purpose and account, so the check must later pass the same pair
  // to spend it.
  auto challenge = co_await app.passkeys->issue_challenge(purpose, account_id);
  if (challenge.err) co_return challenge.err;
  options.challenge = std::move(challenge.value);
  co_return base::Result<std::string>{webauthn::request_options_json(rp.value, options), {}};
}

base::Task<base::Result<PasskeyUse>> check_passkey_assertion(const App& app, std::string_view response_json,
                                                             models::ChallengePurpose purpose, int32_t account_id,
                                                             bool require_user_verification) {
  auto rp = relying_party(app);
  if (rp.err) co_return rp.err;
  auto response = webauthn::parse_authentication_response(response_json);
  // Malformed JSON becomes a refusal (the routes answer 400), not a database failure.
  if (response.err) co_return ErrPasskeyRefused.because(response.err.text());
  auto client = webauthn::parse_client_data(response.value.client_data_json);
  if (client.err) co_return ErrPasskeyRefused.because(client.err.text());
  // The challenge is spent whatever follows: each one answers once.
  auto spent = co_await app.passkeys->spend_challenge(client.value.challenge, purpose, account_id);
  // spent.err is a database failure; a false value means no live challenge matched this purpose
  // and account.
  if (spent.err) co_return spent.err;
  if (!spent.value) co_return ErrPasskeyRefused.because("unknown, spent or expired challenge");
  auto stored = co_await app.passkeys->find(response.value.id);
  // ErrNoRecord is tested before the general error, so an unknown credential id is a refusal
  // rather than a 503.
  if (stored.err == models::ErrNoRecord) co_return ErrPasskeyRefused.because("unknown passkey");
  if (stored.err) co_return stored.err;
  const models::PasskeyCredential& c = stored.value;
  // With account 0 any account's passkey passes here, and the passkey's own account is the one
  // that signs in.
  if (account_id != 0 && c.account_id != account_id) co_return ErrPasskeyRefused.because("another account's passkey");
  // The user handle is compared with the account id as decimal text (account 42 gives "42"), the
  // form account_passkey_options uses for user_id; an empty handle skips this check.
  if (!response.value.user_handle.empty() && response.value.user_handle != std::to_string(c.account_id))
    co_return ErrPasskeyRefused.because("user handle of another account");
  webauthn::Expected expected{rp.value, client.value.challenge, require_user_verification};
  webauthn::StoredCredential credential{c.public_key, static_cast<uint32_t>(c.sign_count)};
  auto checked = webauthn::verify_assertion(expected, credential, response.value.client_data_json,
                                            response.value.authenticator_data, response.value.signature);
  // Only this error is logged with the passkey and account; it is still refused below like any
  // other failed check.
  if (checked.err == webauthn::ErrSignCountWentBack) {
    base::log::line("Passkey " + std::to_string(c.id) + " of account " + std::to_string(c.account_id) +
                    ": the signature counter went back (" + checked.err.cause() +
                    "); the authenticator may have been copied; sign-in refused");
  }
  if (checked.err) co_return ErrPasskeyRefused.because(checked.err.describe());
  // Both the stored and the new counter are passed; a false result means the stored counter
  // changed between find and this call, which is refused below.
  auto recorded = co_await app.passkeys->record_use(c.id, c.sign_count, checked.value.sign_count, checked.value.backed_up);
  if (recorded.err) co_return recorded.err;
  if (!recorded.value) {
    base::log::line("Passkey " + std::to_string(c.id) + " of account " + std::to_string(c.account_id) +
                    ": its counter moved during this sign-in; sign-in refused");
    co_return ErrPasskeyRefused.because("counter moved meanwhile");
  }
  co_return base::Result<PasskeyUse>{PasskeyUse{c.account_id, c.id}, {}};
}

// Headers must be set before write_header; no-store keeps challenges and errors out of caches.
void json_answer(http::Response& w, int status, std::string_view body) {
  w.headers.set("Content-Type", "application/json");
  w.headers.set("Cache-Control", "no-store");
  w.write_header(status);
  w.write(body);
}

void json_error(http::Response& w, int status, std::string_view message) {
  // A 503 tells the client to retry after 5 seconds.
  if (status == 503) w.headers.set("Retry-After", "5");
  json_answer(w, status, boost::json::serialize(boost::json::object{{"error", message}}));
}

void json_redirect(http::Response& w, std::string_view target) {
  json_answer(w, 200, boost::json::serialize(boost::json::object{{"redirect", target}}));
}

bool read_json_post(http::Response& w, const http::Request& r) {
  std::string_view type = r.headers.value("Content-Type");
  // Drops any parameters, so "application/json; charset=utf-8" compares as "application/json"; the
  // comparison is exact and case-sensitive.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  if (type != "application/json") {
    json_error(w, 415, "This address takes JSON only.");
    return false;
  }
  // Only a body that was cut off closes the connection; a complete body over the size limit leaves
  // the connection open.
  if (r.body_too_large || r.body.size() > webauthn::kMaxResponseJsonBytes) {
    w.close = r.body_too_large;
    json_error(w, 413, "The request is too large.");
    return false;
  }
  return true;
}

// The scope is part of the key, so "sign-in" and "account" requests from one address are counted
// separately, each up to 100 per throttle window.
base::Task<bool> take_passkey_attempt(const App& app, http::Response& w, const http::Request& r, std::string scope) {
  std::vector<models::ThrottleKey> keys = {
      {"passkey", scope + ":" + http::client_address(r, app.proxies), kMaxPasskeyRequestsPerAddress, app.throttle_window}};
  auto wait = co_await app.throttle->take(keys);
  if (wait.err) {
    log_failure("Counting a passkey request", wait.err);
    json_error(w, 503, "Passkeys cannot be used right now. Please try again in a moment.");
    co_return false;
  }
  // A positive wait is sent as Retry-After, so it is in seconds; minutes_to_wait turns it into the
  // minute count shown, singular for 1.
  if (wait.value > 0) {
    w.headers.set("Retry-After", std::to_string(wait.value));
    int64_t minutes = models::minutes_to_wait(wait.value);
    json_error(w, 429, "Too many passkey requests. Try again in " + std::to_string(minutes) +
                           (minutes == 1 ? " minute." : " minutes."));
    co_return false;
  }
  co_return true;
}

}  // namespace handlers
