#pragma once
// Two-step sign-in: an authenticator app (TOTP) set up from the account, recovery codes, and the
// second step of signing in. Routes (app/routes.cpp):
//   GET  /account/two-factor            the set-up page (a new key, its QR code) or, when on, the
//                                       page to turn it off and renew recovery codes
//   POST /account/two-factor            current_password, code: turns the authenticator on
//   POST /account/two-factor/disable    current_password, code (or a recovery code): turns it off
//   POST /account/recovery-codes        current_password: a new set of recovery codes, shown once
//   POST /account/recovery-codes/download  codes: the codes just shown, as a text file
//   GET  /account/recovery-codes/new    the first set of an account whose first factor is a passkey
//   GET  /login/second-factor           the code form of a sign-in waiting for its second step
//   POST /login/second-factor           code: finishes the sign-in

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "handlers/app.h"
#include "handlers/member_session.h"
#include "handlers/template_data.h"
#include "http/request.h"
#include "http/response.h"
#include "models/account.h"

namespace handlers {

base::Task<void> two_factor(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
base::Task<void> two_factor_disable(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
base::Task<void> recovery_codes_renew(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
base::Task<void> recovery_codes_download(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
base::Task<void> second_factor_sign_in(const App& app, http::Response& w, http::Request& r);

// The second step with a passkey of the pending account, in JSON as static/js/passkeys.js speaks
// it: POST /login/second-factor/passkey/options answers request options for that account's
// passkeys; POST /login/second-factor/passkey takes the browser's response and, when it checks,
// starts the session and answers {"redirect": "/account"} (or the remembered page). Tries count
// with the codes' (per account and per pending sign-in).
base::Task<void> second_factor_passkey_options(const App& app, http::Response& w, http::Request& r);
base::Task<void> second_factor_passkey(const App& app, http::Response& w, http::Request& r);

// The account gained its first second factor (or asked for new codes): makes ten recovery
// codes, stores their hashes in place of any earlier ones, and answers with the page that shows
// them once.
base::Task<void> show_new_recovery_codes(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
// The page that shows codes once, with their download.
void render_recovery_codes(const SignedIn& who, http::Response& w, std::vector<std::string> codes);

// GET /account/recovery-codes/new, where adding a first passkey leads: when the account has a
// second factor and no recovery codes at all, makes ten, stores them (one statement, so that of
// two tabs only one gets a set) and shows them once; otherwise, and for a request another site
// started, 303 to /account.
base::Task<void> first_recovery_codes(const App& app, const SignedIn& who, http::Response& w, http::Request& r);

// Fills the account page's "Two-step sign-in" card; on a database failure (logged) the card
// shows no state.
base::Task<void> add_second_factor_card(const App& app, int32_t account_id, TemplateData& data);
// The card from a state read already (a failed read is logged and leaves the card unknown).
void fill_second_factor_card(const base::Result<models::SecondFactorState>& state, int32_t account_id,
                             TemplateData& data);

// A code checked against an account's second factors: an empty message when it was accepted
// (or none was needed), else the message for the code field and the page's status.
struct CodeVerdict {
  std::string message;
  int status = 200;
};
// Checks typed as the account's authenticator or recovery code, spending it; wrong codes count
// against the account (5 per throttle window, counted before the check).
base::Task<base::Result<CodeVerdict>> check_account_code(const App& app, int32_t account_id, std::string typed);
// check_account_code when the account has a second factor; accepted at once when it has none.
base::Task<base::Result<CodeVerdict>> check_code_if_required(const App& app, int32_t account_id, std::string typed);

// After a right password, for an account with a second factor: sets the pending sign-in cookie
// and answers 303 to /login/second-factor (carrying next, a local path or empty).
base::Error begin_two_step_sign_in(const App& app, http::Response& w, http::Request& r, const models::Account& account,
                                   const std::string& next);

}  // namespace handlers
