// Two-step sign-in from the account: setting up an authenticator app, turning it off, and the
// recovery codes.

#include <chrono>
#include <map>
#include <sstream>

#include "base/log.h"
#include "handlers/activity_record.h"
#include "handlers/security_notices.h"
#include "handlers/failure.h"
#include "handlers/field_message.h"
#include "handlers/flash.h"
#include "handlers/member_cache_read.h"
#include "handlers/pages.h"
#include "handlers/password_confirm.h"
#include "handlers/render.h"
#include "handlers/second_factor_pages.h"
#include "handlers/short_cookie.h"
#include "handlers/validation.h"
#include "http/reply.h"
#include "models/errors.h"
#include "second_factor/qr_svg.h"
#include "second_factor/recovery_codes.h"
#include "second_factor/totp.h"
#include "session/signed_cookie_codec.h"

namespace handlers {
namespace {

// The key being set up, until its first code confirms it: signed, bound to the account, 15 minutes.
constexpr ShortCookie kEnrolCookie{"totp_setup", "/account/two-factor", 15 * 60};
// The key travels as five 32-bit numbers (the session values are numbers).
constexpr size_t kKeyParts = second_factor::kKeyBytes / 4;

// Wrong codes per account within one throttle window, as for passwords.
constexpr int32_t kMaxWrongSetupCodes = 5;

// The answer to an empty, over-long or refused code. It comes with status 200, so the form is
// shown again rather than an error page.
constexpr const char* kWrongSetupCode = "This code is not right. Type the code your app shows now, or a recovery code.";
// The generic message shown with status 503 when enable_totp fails for any reason other than
// ErrAlreadyOn.
constexpr const char* kTwoFactorTryAgain = "Your change could not be saved right now. Please try again in a moment.";

// The name of the session value that holds part i of the key: "k0", "k1", ...
std::string key_part_name(size_t i) { return "k" + std::to_string(i); }

// Packs the set-up key into session values: "a" holds the account id, and each 4-byte slice of the
// key becomes one big-endian number, kKeyParts of them. Example: bytes 01 02 03 04 give
// 0x01020304, that is 16909060. The key must hold at least 4 * kKeyParts bytes.
session::SessionValues enrol_values(int32_t account_id, const std::string& key) {
  session::SessionValues v;
  v["a"] = session::SessionValue::plain(account_id);
  for (size_t i = 0; i < kKeyParts; ++i) {
    uint32_t part = 0;
    // The unsigned char cast keeps a byte of 0x80 or more from being sign-extended into the upper
    // bits of part.
    for (size_t b = 0; b < 4; ++b) part = (part << 8) | static_cast<unsigned char>(key[4 * i + b]);
    v[key_part_name(i)] = session::SessionValue::plain(part);
  }
  return v;
}

// The key of r's set-up cookie when it was made for this account; empty otherwise.
std::string enrol_key(const App& app, const http::Request& r, int32_t account_id) {
  // With no readable set-up cookie the key is empty, which two_factor treats as a set-up that took
  // too long.
  auto values = read_short_cookie(app, r, kEnrolCookie);
  if (!values) return {};
  auto a = values->find("a");
  // A cookie made for another account is refused, so a key never passes from one account to
  // another.
  if (a == values->end() || a->second.number != account_id) return {};
  std::string key;
  for (size_t i = 0; i < kKeyParts; ++i) {
    auto part = values->find(key_part_name(i));
    // Each part must be present and within 0..0xffffffff before the cast, or the cast would wrap
    // and give a different key.
    if (part == values->end() || part->second.number < 0 || part->second.number > 0xffffffffLL) return {};
    uint32_t n = static_cast<uint32_t>(part->second.number);
    // Unpacks the high byte first, the reverse of enrol_values, so the round trip returns the same
    // bytes.
    for (int b = 3; b >= 0; --b) key += static_cast<char>((n >> (8 * b)) & 0xff);
  }
  return key;
}

// "ABCD EFGH ...": the key as typed into an app by hand.
std::string grouped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A space goes before every fourth character except the first: "ABCDEFGHIJ" gives "ABCD EFGH
    // IJ", with no trailing space.
    if (i && i % 4 == 0) out += ' ';
    out += text[i];
  }
  return out;
}

// The issuer an app shows beside the code: the host of the site's address.
std::string issuer(const App& app) {
  std::string host = app.baseurl;
  if (size_t scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  host = host.substr(0, host.find_first_of("/:"));
  // An empty host, as from an empty baseurl, falls back to the site name.
  return host.empty() ? app.site_name : host;
}

// One clock for the set-up check and for accept_code, so both compare codes against the same step.
int64_t now_step() { return second_factor::time_step(session::unix_now()); }

// A set-up is offered only when a sealing key is present; otherwise the page says two-step sign-in
// is unavailable.
bool can_seal(const App& app) { return app.second_factors && app.second_factors->box && app.second_factors->box->has_key(); }

// The two-factor page: set-up with key (when given and the account may turn it on), or the
// page of an account that has it on.
base::Task<void> show_page(const App& app, const SignedIn& who, http::Response& w, http::Request& r,
                           std::string key, std::map<std::string, std::string> errors = {}, int status = 200,
                           std::string focus = {}) {
  PageSet page;
  if (!parse_or_fail(w, "two_factor.html", page)) co_return;
  TemplateData data = member_page_data(who);
  co_await add_second_factor_card(app, who.id, data);
  SecondFactorPage& sf = data.second_factor;
  // known stays false when the card could not be read, and also when second factors are not set up
  // at all; both answer as unavailable.
  if (!sf.known) co_return answer_failure(w, "Reading the second factors of account " + std::to_string(who.id),
                                          models::ErrUnavailable);
  // The reasons are tried in order: no sealing key first, then an unverified email, and only then
  // a key is shown.
  if (!sf.totp_on) {
    if (!can_seal(app)) {
      sf.unavailable = true;
    } else if (!who.member.account.email_verified) {
      sf.needs_verified_email = true;
    } else {
      // A key passed in from a POST is reused, so a retry after a wrong code or password keeps the
      // QR code the member already scanned. Only a GET or an expired set-up makes a new one.
      if (key.empty()) {
        key = second_factor::new_key();
        if (key.size() != second_factor::kKeyBytes)
          co_return answer_failure(w, "Making an authenticator key", base::Error::make("no random bytes"));
      }
      // Written on every showing, which restarts its lifetime, and before the page, since the POST
      // finds the key only through this cookie.
      if (base::Error saved = write_short_cookie(app, w, kEnrolCookie, enrol_values(who.id, key)))
        co_return answer_failure(w, "The set-up cookie could not be written", saved);
      sf.key_text = grouped(second_factor::base32_encode(key));
      sf.uri = second_factor::otpauth_uri(issuer(app), who.member.account.username, key);
      auto qr = second_factor::draw_qr(sf.uri);
      if (qr.err) co_return answer_failure(w, "Drawing the QR code of an authenticator key", qr.err);
      // The view box adds the quiet zone on both sides of the drawn code.
      sf.qr_view = qr.value.size + 2 * second_factor::kQrQuietZone;
      sf.qr_path = std::move(qr.value.path);
    }
  }
  data.flash = take_flash(app, w, r);
  data.form_errors = std::move(errors);
  data.Focus = std::move(focus);
  // The status must be set before execute_or_fail writes the body.
  set_page_status(w, status);
  execute_or_fail(w, page, data);
}

// The status of a page whose password could not be confirmed.
int refused_status(const std::map<std::string, std::string>& errors) { return errors.contains("generic") ? 503 : 200; }

}  // namespace

base::Task<void> add_second_factor_card(const App& app, int32_t account_id, TemplateData& data) {
  // Without second factors the card is left as it is, with known false.
  if (!app.second_factors) co_return;
  fill_second_factor_card(co_await read_through(app.member_cache, account_id, app.second_factors->state(account_id)),
                          account_id, data);
}

void fill_second_factor_card(const base::Result<models::SecondFactorState>& state, int32_t account_id,
                             TemplateData& data) {
  if (state.err) {
    log_failure("Reading the second factors of account " + std::to_string(account_id), state.err);
    return;
  }
  data.second_factor.known = true;
  data.second_factor.totp_on = state.value.totp;
  // passkey_only holds only for an account with a passkey and no authenticator.
  data.second_factor.passkey_only = state.value.passkey && !state.value.totp;
  data.second_factor.recovery_codes_left = state.value.recovery_codes_left;
}

// Checks a typed code against the account, throttled: every attempt that gets past the length
// check counts, right ones too, and a right one clears the count. Success is an empty CodeVerdict;
// a refusal carries its message and status (200 or 429); an error comes back only when the
// throttle or the store fails.
base::Task<base::Result<CodeVerdict>> check_account_code(const App& app, int32_t account_id, std::string typed) {
  using Out = base::Result<CodeVerdict>;
  // Empty or over-long input is refused without using up a throttle slot.
  if (typed.empty() || typed.size() > 64) co_return Out{CodeVerdict{kWrongSetupCode, 200}, {}};
  // Counted before the check, in one statement: codes sent at once pass at most the limit.
  std::vector<models::ThrottleKey> keys = {
      {"code", "account:" + std::to_string(account_id), kMaxWrongSetupCodes, app.throttle_window}};
  // take counts this attempt at once; a wait above zero means the limit was already reached.
  auto wait = co_await app.throttle->take(keys);
  if (wait.err) co_return wait.err;
  if (wait.value > 0)
    co_return Out{CodeVerdict{"Too many wrong codes. Try again in " +
                                  std::to_string(models::minutes_to_wait(wait.value)) + " minutes.",
                              429},
                  {}};
  auto accepted = co_await app.second_factors->accept_code(account_id, std::move(typed), now_step());
  if (accepted.err) co_return accepted.err;
  if (accepted.value == models::AcceptedCode::none) co_return Out{CodeVerdict{kWrongSetupCode, 200}, {}};
  // A failed clear is only logged, because the code has already been accepted.
  if (base::Error cleared = co_await app.throttle->clear("code", keys[0].key))
    log_failure("The wrong codes of an account could not be cleared", cleared);
  co_return Out{CodeVerdict{}, {}};
}

base::Task<base::Result<CodeVerdict>> check_code_if_required(const App& app, int32_t account_id, std::string typed) {
  // An empty verdict, meaning pass, when second factors are off or the account has none; only then
  // is the code checked.
  if (!app.second_factors) co_return base::Result<CodeVerdict>{};
  auto has = co_await app.second_factors->has_second_factor(account_id);
  if (has.err) co_return has.err;
  if (!has.value) co_return base::Result<CodeVerdict>{};
  co_return co_await check_account_code(app, account_id, std::move(typed));
}

base::Task<void> two_factor(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (!app.second_factors) co_return http::not_found_reply(w);
  // A GET always starts from an empty key, so show_page makes a fresh one.
  if (r.method == "GET") co_return co_await show_page(app, who, w, r, {});
  if (r.method != "POST") co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  // The key is read before the password, so an expired set-up shows a fresh key without asking for
  // the password first.
  const std::string key = enrol_key(app, r, who.id);
  if (key.empty()) {
    // The page was left open too long (or came from elsewhere): a new key to scan.
    co_return co_await show_page(
        app, who, w, r, {},
        field_message("generic", "The set-up took too long and has started again. Please scan the new code below."), 200);
  }
  // Checked again at POST, since the sealing key or the email's state may have changed since the
  // page was shown.
  if (!can_seal(app) || !who.member.account.email_verified) co_return co_await show_page(app, who, w, r, {});
  auto confirmed = co_await confirm_password(app, who, w, r, form.body_get("current_password"));
  // On an error confirm_password's outcome is final and nothing more is written here.
  if (confirmed.err) co_return;
  if (!confirmed.value.empty()) {
    int status = refused_status(confirmed.value);
    co_return co_await show_page(app, who, w, r, key, std::move(confirmed.value), status, "current_password");
  }
  const std::string code = form.get("code");
  // The step that matched is passed to enable_totp along with the key.
  auto step = second_factor::matching_step(key, code, now_step());
  if (!step) {
    co_return co_await show_page(
        app, who, w, r, key,
        field_message("code", "This code is not right. Check that your phone's clock is right and type the code it shows now."),
        200, "code");
  }
  auto enabled = co_await app.second_factors->enable_totp(who.id, key, *step);
  // ErrAlreadyOn means another request turned it on first; it is answered as a success.
  if (enabled.err == models::ErrAlreadyOn) co_return redirect_with_flash(app, w, r, Flash::two_factor_on, "/account");
  if (enabled.err) {
    log_failure("Turning on the authenticator of account " + std::to_string(who.id), enabled.err);
    co_return co_await show_page(app, who, w, r, key, field_message("generic", kTwoFactorTryAgain), 503);
  }
  // The set-up cookie is dropped only once the key is stored, so a failed save can still be
  // retried with the same key.
  forget_short_cookie(app, w, kEnrolCookie);
  base::log::print("Account ", who.id, " turned on two-step sign-in");
  RequestOrigin origin = origin_of(app, r);
  co_await notify_second_factor_on(app, who.member.account, origin.address, origin.user_agent);
  co_await record_activity(app, r, who.id, models::ActivityKind::second_factor_on);
  // When enable_totp answers true, new recovery codes are made and shown in place of the redirect.
  if (enabled.value) co_return co_await show_new_recovery_codes(app, who, w, r);
  redirect_with_flash(app, w, r, Flash::two_factor_on, "/account");
}

base::Task<void> two_factor_disable(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (!app.second_factors) co_return http::not_found_reply(w);
  if (r.method != "POST") co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  // Read straight from the store, not through the member cache; an account already without an
  // authenticator is sent back as if it had just turned it off.
  auto state = co_await app.second_factors->state(who.id);
  if (state.err) co_return answer_failure(w, "Reading the second factors of account " + std::to_string(who.id), state.err);
  if (!state.value.totp) co_return redirect_with_flash(app, w, r, Flash::two_factor_off, "/account");
  auto confirmed = co_await confirm_password(app, who, w, r, form.body_get("current_password"));
  if (confirmed.err) co_return;
  if (!confirmed.value.empty()) {
    int status = refused_status(confirmed.value);
    co_return co_await show_page(app, who, w, r, {}, std::move(confirmed.value), status, "current_password");
  }
  auto verdict = co_await check_account_code(app, who.id, form.get("code"));
  if (verdict.err) co_return answer_failure(w, "Checking the code of account " + std::to_string(who.id), verdict.err);
  // A non-empty message means the code was refused or throttled; the page shows it at the code
  // field with the verdict's status.
  if (!verdict.value.message.empty())
    co_return co_await show_page(app, who, w, r, {}, field_message("code", verdict.value.message), verdict.value.status, "code");
  if (base::Error err = co_await app.second_factors->disable_totp(who.id))
    co_return answer_failure(w, "Turning off the authenticator of account " + std::to_string(who.id), err);
  base::log::print("Account ", who.id, " turned off two-step sign-in");
  RequestOrigin origin = origin_of(app, r);
  co_await notify_second_factor_off(app, who.member.account, origin.address, origin.user_agent);
  co_await record_activity(app, r, who.id, models::ActivityKind::second_factor_off);
  redirect_with_flash(app, w, r, Flash::two_factor_off, "/account");
}

base::Task<void> show_new_recovery_codes(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  // An empty list means no random bytes were available.
  std::vector<std::string> codes = second_factor::new_recovery_codes();
  if (codes.empty()) co_return answer_failure(w, "Making recovery codes", base::Error::make("no random bytes"));
  // The codes are stored before they are shown, so a member never sees codes the store does not
  // hold.
  if (base::Error err = co_await app.second_factors->replace_recovery_codes(who.id, codes))
    co_return answer_failure(w, "Storing the recovery codes of account " + std::to_string(who.id), err);
  (void)r;
  // render_recovery_codes renders straight from the codes it is given and reads nothing else.
  render_recovery_codes(who, w, std::move(codes));
}

void render_recovery_codes(const SignedIn& who, http::Response& w, std::vector<std::string> codes) {
  PageSet page;
  if (!parse_or_fail(w, "recovery_codes.html", page)) return;
  TemplateData data = member_page_data(who);
  data.second_factor.recovery_codes = std::move(codes);
  execute_or_fail(w, page, data);
}

base::Task<void> recovery_codes_renew(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (!app.second_factors) co_return http::not_found_reply(w);
  if (r.method != "POST") co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  auto has = co_await app.second_factors->has_second_factor(who.id);
  if (has.err) co_return answer_failure(w, "Reading the second factors of account " + std::to_string(who.id), has.err);
  // An account without a second factor is sent to the set-up page instead.
  if (!has.value) co_return http::redirect_reply(w, r, "/account/two-factor", 303);
  auto confirmed = co_await confirm_password(app, who, w, r, form.body_get("current_password"));
  if (confirmed.err) co_return;
  if (!confirmed.value.empty()) {
    std::map<std::string, std::string> errors;
    // current_password messages are renamed to renew_current_password so they show at the renewal
    // form rather than at the set-up form on the same page.
    for (auto& [field, message] : confirmed.value)
      errors[field == "current_password" ? "renew_current_password" : field] = std::move(message);
    int status = refused_status(errors);
    co_return co_await show_page(app, who, w, r, {}, std::move(errors), status, "renew_current_password");
  }
  base::log::print("Account ", who.id, " made new recovery codes");
  RequestOrigin origin = origin_of(app, r);
  // The notice and the activity row come before the new codes are made.
  co_await notify_recovery_codes_renewed(app, who.member.account, origin.address, origin.user_agent);
  co_await record_activity(app, r, who.id, models::ActivityKind::recovery_codes_renewed);
  co_await show_new_recovery_codes(app, who, w, r);
}

base::Task<void> recovery_codes_download(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (!app.second_factors) co_return http::not_found_reply(w);
  if (r.method != "POST") co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  std::vector<std::string> codes;
  std::istringstream words(form.get("codes"));
  // Codes are split on whitespace, however the form laid them out.
  for (std::string code; words >> code && codes.size() <= second_factor::kRecoveryCodeCount;) codes.push_back(code);
  // Only the account's own unused codes are written back: the file holds nothing else.
  auto current = co_await app.second_factors->are_unused_recovery_codes(who.id, codes);
  if (current.err) co_return answer_failure(w, "Reading the recovery codes of account " + std::to_string(who.id), current.err);
  // An empty list is refused with the same 409 as codes that are not the account's unused ones.
  if (!current.value || codes.empty())
    co_return http::error_reply(w, "These recovery codes are no longer valid.", 409);
  std::string text = "Recovery codes for " + who.member.account.username + " at " + app.baseurl +
                     "\nEach code signs you in once in place of a code from your app or a passkey.\n\n";
  for (const std::string& code : codes) text += code + "\n";
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  // Sent as an attachment, so the browser saves the text instead of showing it.
  w.headers.set("Content-Disposition", "attachment; filename=\"recovery-codes.txt\"");
  w.write_header(200);
  w.write(text);
}

}  // namespace handlers
