// Links sent by mail: the forgotten password ("/forgot", "/reset") and the address check
// ("/verify", and "/account/verify" to send the link again).

#include "base/log.h"
#include "handlers/account_page.h"
#include "handlers/security_notices.h"
#include "handlers/activity_record.h"
#include "handlers/failure.h"
#include "handlers/flash.h"
#include "handlers/hash_slot.h"
#include "handlers/mail_texts.h"
#include "handlers/pages.h"
#include "handlers/render.h"
#include "handlers/validation.h"
#include "http/client_address.h"
#include "http/reply.h"
#include "mail/sender.h"
#include "models/errors.h"
#include "models/hashing.h"
#include "models/throttle.h"
#include "models/tokens.h"

namespace handlers {
namespace {

// The words for every address, known or not, so the page tells nothing about accounts.
constexpr const char* kLinkOnItsWay = "If an account uses this address, a link is on its way.";
// Shown with 503 whenever the throttle, token making, the token store or hashing fails.
constexpr const char* kRecoveryTryAgain = "This is not possible right now. Please try again in a moment.";
constexpr const char* kBadResetLink =
    "This link is not valid any more: it was used already, it is older than an hour, or it was "
    "not copied whole. Ask for a new one below.";
constexpr const char* kBadVerifyLink =
    "This link is not valid any more: it was used already, your address has been confirmed or "
    "changed since, it is older than a day, or it was not copied whole.";
// Shown with 503 when no HashSlot is free or the hashing pool answers ErrBusy.
constexpr const char* kRecoveryBusy = "Too many passwords are being checked right now. Please try again in a moment.";

// Mails asked for per client address and hour (reset and verification links together).
constexpr int32_t kMaxMailsPerAddress = 20;

// One counter per client address, read through app.proxies and shared by forgot and
// account_verify, allowing kMaxMailsPerAddress takes in each hour.
models::ThrottleKey mail_key(const App& app, const http::Request& r) {
  return {"mail", http::client_address(r, app.proxies), kMaxMailsPerAddress, std::chrono::hours(1)};
}

// The wait in seconds becomes minutes through models::minutes_to_wait; a result of 1 reads "1
// minute." and 3 reads "3 minutes."
std::string too_many_mails(int64_t seconds) {
  int64_t minutes = models::minutes_to_wait(seconds);
  return "Too many links were asked for from your address. Try again in " + std::to_string(minutes) +
         (minutes == 1 ? " minute." : " minutes.");
}

void wake_mailer(const App& app) {
  if (app.mailer) app.mailer->wake();
}

// A visitor's page: the signed-in member (if any) with the given data.
base::Task<void> show_recovery_page(const App& app, http::Response& w, http::Request& r, const char* page_file,
                      TemplateData data, int status = 200) {
  // Reads the signed-in member for the page's header; if the read fails, answer_failure replies
  // and no page is rendered.
  auto who = co_await signed_in_member(app, w, r);
  if (who.err) co_return answer_failure(w, "Reading the signed-in account", who.err);
  data.authenticated_user = who.value.id;
  data.account = who.value.member.account;
  PageSet page;
  if (!parse_or_fail(w, page_file, page)) co_return;
  // The status is set only after the page set parses, so a parse failure keeps the 500 from
  // parse_or_fail.
  set_page_status(w, status);
  execute_or_fail(w, page, data);
}

// Data holding just one form error; the pages use the field "generic" for their general message.
TemplateData with_error(std::string field, std::string message) {
  TemplateData data;
  data.form_errors[std::move(field)] = std::move(message);
  return data;
}

}  // namespace

base::Task<void> forgot(const App& app, http::Response& w, http::Request& r) {
  if (r.method == "GET") {
    TemplateData empty;
    co_return co_await show_recovery_page(app, w, r, "forgot.html", std::move(empty));
  }
  // Methods other than GET and POST return without writing anything.
  if (r.method != "POST") co_return;

  http::Form form;
  if (!read_form(w, r, form)) co_return;
  std::string email = form.get("email");
  // An invalid address is shown back with its message, unless it holds a NUL byte. Nothing is
  // counted against the throttle here.
  if (std::string bad = email_message(email); !bad.empty()) {
    TemplateData data = with_error("email", bad);
    if (email.find('\0') == std::string::npos) data.form["email"] = email;
    co_return co_await show_recovery_page(app, w, r, "forgot.html", std::move(data));
  }
  TemplateData data;
  data.form["email"] = email;

  // Every request counts, known address or not, so that probing costs the same; it is counted
  // before the work, so that requests arriving together cannot all pass.
  std::vector<models::ThrottleKey> counted = {mail_key(app, r)};
  auto wait = co_await app.throttle->take(counted);
  if (wait.err) {
    log_failure("A password reset could not be asked for", wait.err);
    data.form_errors["generic"] = kRecoveryTryAgain;
    co_return co_await show_recovery_page(app, w, r, "forgot.html", std::move(data), 503);
  }
  // wait.value is the number of seconds still to wait; any positive value means the limit is
  // reached, and the page answers 429.
  if (wait.value > 0) {
    data.form_errors["generic"] = too_many_mails(wait.value);
    co_return co_await show_recovery_page(app, w, r, "forgot.html", std::move(data), 429);
  }

  // request_reset receives the token's hash and the finished mail, which carries the token itself.
  // Whether an account has the address is decided there, and the page looks the same either way.
  auto token = models::new_token();
  if (token.err) {
    log_failure("A password reset could not be asked for", token.err);
    data.form_errors["generic"] = kRecoveryTryAgain;
    co_return co_await show_recovery_page(app, w, r, "forgot.html", std::move(data), 503);
  }
  models::TokenMail t{token.value.hash, reset_mail(app.baseurl, email, token.value.token)};
  auto queued = co_await app.tokens->request_reset(email, std::move(t));
  if (queued.err) {
    log_failure("A password reset could not be asked for", queued.err);
    data.form_errors["generic"] = kRecoveryTryAgain;
    co_return co_await show_recovery_page(app, w, r, "forgot.html", std::move(data), 503);
  }
  // When nothing was queued, the mailer is not woken, but the visitor still sees kLinkOnItsWay.
  if (queued.value) wake_mailer(app);
  data.flash = kLinkOnItsWay;
  co_return co_await show_recovery_page(app, w, r, "forgot.html", std::move(data));
}

base::Task<void> reset(const App& app, http::Response& w, http::Request& r) {
  if (r.method != "GET" && r.method != "POST") co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  // POST takes the token from the body only (body_get); GET takes it with form.get.
  std::string token = r.method == "POST" ? form.body_get("token") : form.get("token");

  // A token of any other shape is unknown without a look at the database.
  bool live = false;
  // Both GET and POST check that the token is live, so a dead link never shows the password form.
  if (models::token_shaped(token)) {
    auto found = co_await app.tokens->reset_token_live(models::token_hash(token));
    if (found.err) {
      log_failure("Reading a reset token", found.err);
      co_return co_await show_recovery_page(app, w, r, "reset.html", with_error("generic", kRecoveryTryAgain), 503);
    }
    live = found.value;
  }
  if (!live) co_return co_await show_recovery_page(app, w, r, "reset.html", with_error("generic", kBadResetLink));

  TemplateData data;
  data.token = token;
  // GET stops here and carries the token in the form for the later POST.
  if (r.method == "GET") co_return co_await show_recovery_page(app, w, r, "reset.html", std::move(data));

  std::string password = form.body_get("password");
  // Empty strings are passed for the other two arguments, so only the common-password list and the
  // password itself are checked.
  if (std::string bad = new_password_message(password, "", "", app.common_passwords); !bad.empty()) {
    data.form_errors["password"] = bad;
    co_return co_await show_recovery_page(app, w, r, "reset.html", std::move(data));
  }
  // HashSlot limits how many hashes run at once; without a slot, the request answers 503 before
  // any hashing.
  HashSlot slot(r);
  if (!slot) {
    data.form_errors["generic"] = kRecoveryBusy;
    co_return co_await show_recovery_page(app, w, r, "reset.html", std::move(data), 503);
  }
  auto hashed = co_await models::hash_on_pool(*app.users->hashes, password, app.users->hash_parameters);
  if (hashed.err) {
    // ErrBusy means the pool is full; it is not logged and shows kRecoveryBusy, while any other
    // error is logged and shows kRecoveryTryAgain.
    if (!(hashed.err == models::ErrBusy)) log_failure("Hashing a new password", hashed.err);
    data.form_errors["generic"] = hashed.err == models::ErrBusy ? kRecoveryBusy : kRecoveryTryAgain;
    co_return co_await show_recovery_page(app, w, r, "reset.html", std::move(data), 503);
  }
  // The token is spent and every session of the account ended in the same statement.
  auto reset = co_await app.tokens->reset_password(models::token_hash(token), std::move(hashed.value));
  // The token can stop being live between the check above and this statement; the page then shows
  // the bad-link message with fresh data and no token.
  if (reset.err == models::ErrNoRecord) {
    data.token.clear();
    co_return co_await show_recovery_page(app, w, r, "reset.html", with_error("generic", kBadResetLink));
  }
  if (reset.err) {
    log_failure("Resetting a password", reset.err);
    data.form_errors["generic"] = kRecoveryTryAgain;
    co_return co_await show_recovery_page(app, w, r, "reset.html", std::move(data), 503);
  }
  // reset.value is the account id; its cached member is dropped so the cache does not keep the
  // state from before the reset.
  if (app.member_cache) app.member_cache->forget(reset.value);
  // Only the id is filled for notify_password_reset; every other field keeps its default.
  models::Account reset_account;
  reset_account.id = reset.value;
  RequestOrigin origin = origin_of(app, r);
  co_await notify_password_reset(app, reset_account, origin.address, origin.user_agent);
  co_await record_activity(app, r, reset.value, models::ActivityKind::password_reset);
  if (base::Error saved = set_flash(app, w, r, Flash::password_reset))
    log_failure("The flash cookie could not be written", saved);
  // 303 turns the POST into a GET of /login, where the flash cookie set just above is shown.
  http::redirect_reply(w, r, "/login", 303);
}

base::Task<void> verify(const App& app, http::Response& w, http::Request& r) {
  // HEAD (a mail scanner looking at the link) gets the page without the link being opened.
  if (r.method == "HEAD") {
    TemplateData unopened;  // a named record: GCC 12 frees a temporary in co_await twice
    co_return co_await show_recovery_page(app, w, r, "verify.html", std::move(unopened));
  }
  // Methods other than HEAD and GET return without writing anything.
  if (r.method != "GET") co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  std::string token = form.get("token");
  // A token of the wrong shape is bad without a database look, as in reset.
  if (!models::token_shaped(token))
    co_return co_await show_recovery_page(app, w, r, "verify.html", with_error("generic", kBadVerifyLink));
  auto verified = co_await app.tokens->verify(models::token_hash(token));
  if (verified.err == models::ErrNoRecord)
    co_return co_await show_recovery_page(app, w, r, "verify.html", with_error("generic", kBadVerifyLink));
  if (verified.err == models::ErrDuplicateEmail) {
    co_return co_await show_recovery_page(app, w, r, "verify.html",
                            with_error("generic", "Another account uses this address now, so it cannot be yours too."));
  }
  if (verified.err) {
    log_failure("Verifying an address", verified.err);
    co_return co_await show_recovery_page(app, w, r, "verify.html", with_error("generic", kRecoveryTryAgain), 503);
  }
  // verified.value is the confirmed address; the activity is recorded by that address and shown
  // back in the flash.
  co_await record_activity_by_email(app, r, verified.value, models::ActivityKind::email_confirmed);
  TemplateData data;
  data.form["email"] = verified.value;
  data.flash = "Your address " + verified.value + " is confirmed. Thank you!";
  co_return co_await show_recovery_page(app, w, r, "verify.html", std::move(data));
}

base::Task<void> account_verify(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (r.method != "POST") co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  const models::Account& a = who.member.account;
  // A pending change is confirmed first, then an unverified current address. An empty result means
  // there is nothing to confirm, and the flash says already_verified; for example, no pending
  // address and email_verified true give "".
  std::string address = !a.pending_email.empty() ? a.pending_email : (a.email_verified ? "" : a.email);
  Flash outcome = Flash::already_verified;
  if (!address.empty()) {
    // Counted against the same per-address hourly budget as forgot, before any token is made.
    std::vector<models::ThrottleKey> counted = {mail_key(app, r)};
    auto wait = co_await app.throttle->take(counted);
    if (wait.err) co_return answer_failure(w, "Sending a verification link again", wait.err);
    if (wait.value > 0) {
      TemplateData data = member_page_data(who);
      data.form_errors["generic"] = too_many_mails(wait.value);
      set_page_status(w, 429);
      co_return co_await render_account_page(app, who, w, std::move(data));
    }
    auto token = models::new_token();
    if (token.err) co_return answer_failure(w, "Sending a verification link again", token.err);
    // changing selects the mail for a new address rather than the mail for a first check of the
    // current one.
    bool changing = !a.pending_email.empty();
    models::TokenMail t{token.value.hash, verify_mail(app.baseurl, address, token.value.token, changing)};
    auto queued = co_await app.tokens->send_verification(who.id, std::move(t));
    if (queued.err) co_return answer_failure(w, "Sending a verification link again", queued.err);
    if (queued.value) wake_mailer(app);
    // When send_verification queues nothing, the flash says verification_too_soon and the mailer
    // is left asleep.
    outcome = queued.value ? Flash::verification_sent : Flash::verification_too_soon;
  }
  if (base::Error saved = set_flash(app, w, r, outcome)) log_failure("The flash cookie could not be written", saved);
  http::redirect_reply(w, r, "/account", 303);
}

}  // namespace handlers
