#pragma once
// The server side of passkey ceremonies that the sign-in routes share: request options with a
// fresh challenge, and the check of an authentication response. The second-factor step of a
// two-step sign-in uses these with ChallengePurpose::second_factor and its pending account:
//
//   auto options = co_await passkey_request_options(app, models::ChallengePurpose::second_factor, account_id);
//   // ... answer options.value as application/json; the browser answers with credential.toJSON()
//   auto checked = co_await check_passkey_assertion(app, r.body, models::ChallengePurpose::second_factor,
//                                                   account_id, /*require_user_verification=*/false);
//   if (checked.err == ErrPasskeyRefused) ...   // a 400 {"error": kPasskeyRefusedMessage}
//   else if (checked.err) ...                   // the database: answer_failure / 503
//   else start the session of checked.value.account_id
//
// The JSON answers of these routes (json_answer) are what static/js/passkeys.js reads:
// {"redirect": "/path"} to go on, {"error": "words for the member"} otherwise.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task.h"
#include "handlers/app.h"
#include "http/request.h"
#include "http/response.h"
#include "models/passkeys.h"
#include "webauthn/relying_party.h"

namespace handlers {

// The response does not sign in: unknown or removed passkey, another account's passkey, an
// expired or spent challenge, a failed check (signature, origin, relying party, flags), or a
// counter that went back (logged). Its cause says which, for the log.
extern const base::Error ErrPasskeyRefused;
inline constexpr const char* kPasskeyRefusedMessage =
    "This passkey could not be used to sign in. Please try again, or sign in with your password.";

// The site as WebAuthn names it, from app.baseurl.
base::Result<webauthn::RelyingParty> relying_party(const App& app);

// Request options JSON (parseRequestOptionsFromJSON's shape) with a new challenge for purpose:
// for account 0 any discoverable passkey of the site (user verification required), else that
// account's passkeys (user verification preferred).
base::Task<base::Result<std::string>> passkey_request_options(const App& app, models::ChallengePurpose purpose,
                                                              int32_t account_id);

struct PasskeyUse {
  int32_t account_id = 0;
  int32_t passkey_id = 0;
};

// Checks an authentication response (credential.toJSON()'s shape) against a challenge issued
// for purpose and account (0: none, and then the passkey's own account signs in), and records
// the passkey's use. ErrPasskeyRefused, or models::ErrUnavailable when the database cannot answer.
base::Task<base::Result<PasskeyUse>> check_passkey_assertion(const App& app, std::string_view response_json,
                                                             models::ChallengePurpose purpose, int32_t account_id,
                                                             bool require_user_verification);

// Writes a JSON answer: status, "Content-Type: application/json", the body.
void json_answer(http::Response& w, int status, std::string_view body);
// {"error": message} with status.
void json_error(http::Response& w, int status, std::string_view message);
// {"redirect": target} with 200.
void json_redirect(http::Response& w, std::string_view target);

// Whether r is a JSON post this site's script could have sent: "Content-Type: application/json"
// (a form of another site cannot send that without a preflight nobody answers) and a body
// within webauthn::kMaxResponseJsonBytes. Otherwise answers 415 or 413 and gives false.
bool read_json_post(http::Response& w, const http::Request& r);

// Counts one passkey request of r's client address (kind "passkey") and answers 429 JSON when
// the address is over its limit, 503 JSON when the count cannot be taken; false then.
base::Task<bool> take_passkey_attempt(const App& app, http::Response& w, const http::Request& r, std::string scope);

}  // namespace handlers
