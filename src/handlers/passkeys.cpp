// The member's passkeys, from the account page: creation options, registration, rename, removal.

#include <boost/json.hpp>

#include "base/log.h"
#include "handlers/account_page.h"
#include "handlers/activity_record.h"
#include "handlers/security_notices.h"
#include "handlers/failure.h"
#include "handlers/flash.h"
#include "handlers/hash_slot.h"
#include "handlers/passkey_check.h"
#include "handlers/passkey_pages.h"
#include "handlers/render.h"
#include "handlers/validation.h"
#include "http/form.h"
#include "http/reply.h"
#include "models/errors.h"
#include "payment/json.h"
#include "webauthn/ceremony.h"
#include "webauthn/json_forms.h"

namespace handlers {
namespace {

// The id of the account page's passkeys card, used as RejectedForm so the page shows errors there.
constexpr const char* kPasskeysCard = "card-passkeys";
constexpr size_t kMaxNameBytes = 64;
constexpr const char* kPasskeyTryAgain = "Your passkey could not be saved right now. Please try again in a moment.";

// A passkey's name: trimmed, 1 to kMaxNameBytes bytes of valid text without control characters;
// empty when name is not one.
std::string clean_name(std::string_view name) {
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  // name_message applies the site's shared name rules; any message it gives rejects the name.
  if (name.empty() || name.size() > kMaxNameBytes || !name_message(std::string(name)).empty()) return {};
  // Trimming removed only outer spaces and tabs, so an inner tab or any other control byte still
  // rejects the whole name.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return {};
  return std::string(name);
}

// Strict decimal parsing: empty text, a non-digit or more than 9 digits gives 0. Nine digits fit
// in int32_t (999999999 is below 2^31 - 1), so the sum cannot overflow. For example "0042" gives
// 42 and "12a" gives 0.
int32_t passkey_id(const std::string& text) {
  if (text.empty() || text.size() > 9) return 0;
  int32_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    id = id * 10 + (c - '0');
  }
  return id;
}

// The account page again with a message at one passkey (or at the card) and the given status.
base::Task<void> show_rejected_passkey(const App& app, const SignedIn& who, http::Response& w, int32_t id,
                               std::string field, std::string message, int status = 200) {
  // The error lands on one passkey's row through passkey_error_id, or on the card when id is 0,
  // under the given field name.
  TemplateData data = member_page_data(who);
  data.RejectedForm = kPasskeysCard;
  data.passkey_error_id = id;
  data.form_errors[field] = std::move(message);
  set_page_status(w, status);
  co_await render_account_page(app, who, w, std::move(data));
}

}  // namespace

// Creation options: the member must still be under the per-account passkey limit, and the
// challenge is issued for register_passkey and this account, the pair account_passkey_add spends.
base::Task<void> account_passkey_options(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (r.method != "POST") co_return;
  if (!read_json_post(w, r)) co_return;
  if (!co_await take_passkey_attempt(app, w, r, "account")) co_return;
  auto rp = relying_party(app);
  // relying_party fails only on the app's own configuration, so this goes through answer_failure
  // rather than a JSON refusal.
  if (rp.err) co_return answer_failure(w, "Passkey options", rp.err);
  auto passkeys = co_await app.passkeys->list(who.id);
  if (passkeys.err) {
    log_failure("Listing the passkeys of account " + std::to_string(who.id), passkeys.err);
    co_return json_error(w, 503, kPasskeyTryAgain);
  }
  // The limit is checked again at add time, because passkeys may be added between options and
  // answer.
  if (passkeys.value.size() >= static_cast<size_t>(models::kMaxPasskeysPerAccount))
    co_return json_error(w, 409, "You have as many passkeys as an account may have. Remove one first.");
  auto challenge = co_await app.passkeys->issue_challenge(models::ChallengePurpose::register_passkey, who.id);
  if (challenge.err) {
    log_failure("Issuing a passkey challenge", challenge.err);
    co_return json_error(w, 503, kPasskeyTryAgain);
  }
  const models::Account& a = who.member.account;
  webauthn::CreationOptions options;
  options.challenge = std::move(challenge.value);
  // user_id is the account id as text; the sign-in check compares returned user handles against
  // this form.
  options.user_id = std::to_string(who.id);
  options.user_name = a.username;
  // The space appears only when both names are present: "Ada" and "Lovelace" give "Ada Lovelace",
  // "" and "Lovelace" give "Lovelace", and two empty names fall back to the username.
  std::string full = a.firstname + (a.firstname.empty() || a.lastname.empty() ? "" : " ") + a.lastname;
  options.display_name = full.empty() ? a.username : full;
  // Listing existing credentials as excluded makes the authenticator decline to register one of
  // them again.
  for (const auto& p : passkeys.value) options.exclude.push_back({p.credential_id, p.transports});
  json_answer(w, 200, webauthn::creation_options_json(rp.value, options));
}

base::Task<void> account_passkey_add(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (r.method != "POST") co_return;
  if (!read_json_post(w, r)) co_return;
  if (!co_await take_passkey_attempt(app, w, r, "account")) co_return;
  auto rp = relying_party(app);
  if (rp.err) co_return answer_failure(w, "Adding a passkey", rp.err);
  constexpr const char* kRefused = "This passkey could not be added. Please try again.";
  // The same body is parsed twice: once as the registration response, and again below for the
  // optional "name" member.
  auto response = webauthn::parse_registration_response(r.body);
  if (response.err) co_return json_error(w, 400, kRefused);
  auto client = webauthn::parse_client_data(response.value.client_data_json);
  if (client.err) co_return json_error(w, 400, kRefused);
  // The name the member typed, if any; else one made up from the count.
  std::string name;
  // A missing, non-string or invalid name leaves name empty, and a dated default replaces it
  // later.
  if (auto body = payment::parse_json(r.body); !body.err && body.value.is_object()) {
    if (const auto* n = body.value.get_object().if_contains("name"); n && n->is_string())
      name = clean_name(std::string_view(n->get_string()));
  }
  // The challenge is spent before verification, so a response that fails the check still uses up
  // its challenge.
  auto spent = co_await app.passkeys->spend_challenge(client.value.challenge, models::ChallengePurpose::register_passkey,
                                                      who.id);
  if (spent.err) {
    log_failure("Spending a passkey challenge", spent.err);
    co_return json_error(w, 503, kPasskeyTryAgain);
  }
  if (!spent.value) co_return json_error(w, 400, "This request has expired. Please try again.");
  // User verification is not required when registering (false).
  webauthn::Expected expected{rp.value, client.value.challenge, false};
  auto credential = webauthn::verify_registration(expected, response.value.client_data_json,
                                                  response.value.attestation_object, webauthn::kOfferedAlgorithms);
  if (credential.err) {
    base::log::line("Account " + std::to_string(who.id) + ": a passkey was refused: " + credential.err.describe());
    co_return json_error(w, 400, kRefused);
  }
  // The credential id inside the verified attestation must match the id the response claims.
  if (credential.value.credential_id != response.value.id) co_return json_error(w, 400, kRefused);
  // An example default name is "Passkey added 2024-01-31", with the date in UTC.
  if (name.empty()) name = "Passkey added " + utc_text(std::chrono::system_clock::now(), "%Y-%m-%d");
  models::NewPasskey p{credential.value.credential_id, credential.value.public_key, credential.value.alg,
                       credential.value.sign_count, name, response.value.transports,
                       credential.value.backup_eligible, credential.value.backed_up};
  auto added = co_await app.passkeys->add(who.id, std::move(p));
  // A credential already stored answers 409, and so does the limit, which add reports as
  // ErrTooSoon.
  if (added.err == models::ErrDuplicatePasskey)
    co_return json_error(w, 409, "This passkey is registered already.");
  if (added.err == models::ErrTooSoon)
    co_return json_error(w, 409, "You have as many passkeys as an account may have. Remove one first.");
  if (added.err) {
    log_failure("Adding a passkey to account " + std::to_string(who.id), added.err);
    co_return json_error(w, 503, kPasskeyTryAgain);
  }
  // The log records the attestation format from the verified credential.
  base::log::line("Account " + std::to_string(who.id) + ": passkey " + std::to_string(added.value.id) + " added (" +
                  credential.value.format + " attestation)");
  RequestOrigin origin = origin_of(app, r);
  co_await notify_passkey_added(app, who.member.account, origin.address, origin.user_agent);
  co_await record_activity(app, r, who.id, models::ActivityKind::passkey_added);
  // A flash cookie that cannot be written is only logged; the redirect is still answered.
  if (base::Error saved = set_flash(app, w, r, Flash::passkey_added))
    log_failure("The flash cookie could not be written", saved);
  // A first second factor needs recovery codes: the page that makes them and shows them once.
  json_redirect(w, added.value.first_factor ? "/account/recovery-codes/new" : "/account");
}

// Rename is a plain form post, so errors re-render the account page instead of answering JSON.
base::Task<void> account_passkey_rename(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (r.method != "POST") co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  if (!co_await take_passkey_attempt(app, w, r, "account")) co_return;
  // A malformed id becomes 0 and still reaches rename; the name error is shown at that row.
  int32_t id = passkey_id(form.get("id"));
  std::string name = clean_name(form.get("name"));
  if (name.empty())
    co_return co_await show_rejected_passkey(app, who, w, id, "passkey_name",
                                     "Give the passkey a name of 1 to 64 characters");
  base::Error err = co_await app.passkeys->rename(who.id, id, name);
  // A passkey that is gone or belongs to another account shows a card-level message (id 0) with
  // 404.
  if (err == models::ErrNoRecord)
    co_return co_await show_rejected_passkey(app, who, w, 0, "passkey", "This passkey is not one of yours any more", 404);
  if (err) co_return answer_failure(w, "Renaming a passkey of account " + std::to_string(who.id), err);
  redirect_with_flash(app, w, r, Flash::passkey_renamed, "/account#card-passkeys");
}

base::Task<void> account_passkey_remove(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (r.method != "POST") co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  if (!co_await take_passkey_attempt(app, w, r, "account")) co_return;
  int32_t id = passkey_id(form.get("id"));
  std::string current = form.body_get("current_password");
  constexpr const char* kWrong = "This is not your current password";
  // An empty password, one over kMaxPasswordBytes or one containing a NUL byte is rejected as
  // wrong without hashing.
  if (current.empty() || current.size() > kMaxPasswordBytes || current.find('\0') != std::string::npos)
    co_return co_await show_rejected_passkey(app, who, w, id, "passkey_password", kWrong);
  bool match = false;
  {
    // The block limits the hash slot's lifetime to the password check, so the slot is released
    // before the removal and the page render.
    HashSlot slot(r);
    // No free slot and ErrBusy get the same 503 message.
    if (!slot)
      co_return co_await show_rejected_passkey(app, who, w, id, "generic",
                                       "Too many passwords are being checked right now. Please try again in a moment.", 503);
    auto checked = co_await app.users->check_password(who.id, current);
    if (checked.err == models::ErrBusy)
      co_return co_await show_rejected_passkey(app, who, w, id, "generic",
                                       "Too many passwords are being checked right now. Please try again in a moment.", 503);
    if (checked.err) co_return answer_failure(w, "Checking the password of account " + std::to_string(who.id), checked.err);
    match = checked.value;
  }
  // A wrong password re-renders at that passkey's row with status 200.
  if (!match) co_return co_await show_rejected_passkey(app, who, w, id, "passkey_password", kWrong);
  // The passkey is removed only after the password matched, and it is looked up under who.id so
  // only the member's own passkeys can be removed.
  base::Error err = co_await app.passkeys->remove(who.id, id);
  if (err == models::ErrNoRecord)
    co_return co_await show_rejected_passkey(app, who, w, 0, "passkey", "This passkey is not one of yours any more", 404);
  if (err) co_return answer_failure(w, "Removing a passkey of account " + std::to_string(who.id), err);
  base::log::line("Account " + std::to_string(who.id) + ": passkey " + std::to_string(id) + " removed");
  co_await record_activity(app, r, who.id, models::ActivityKind::passkey_removed);
  redirect_with_flash(app, w, r, Flash::passkey_removed, "/account#card-passkeys");
}

}  // namespace handlers
