// The second step of signing in: after a right password, an account with a second factor is
// asked for a code before its session starts.
//
// Between the steps the browser holds the "pending sign-in" cookie: signed with the session key,
// sent to /login only, lasting 5 minutes, holding the account id ("a"), the account's session
// generation ("g", so that a password change or reset voids it) and a random id of this sign-in
// ("n", under which its tries are counted).

#include <boost/asio/this_coro.hpp>

#include "base/crypto.h"
#include "base/log.h"
#include "handlers/activity_record.h"
#include "handlers/security_notices.h"
#include "handlers/failure.h"
#include "handlers/field_message.h"
#include "handlers/flash.h"
#include "handlers/passkey_check.h"
#include "handlers/sign_in_record.h"
#include "handlers/pages.h"
#include "handlers/render.h"
#include "handlers/second_factor_pages.h"
#include "handlers/short_cookie.h"
#include "handlers/validation.h"
#include "http/cookies.h"
#include "http/local_path.h"
#include "http/reply.h"
#include "http/url.h"
#include "models/errors.h"
#include "second_factor/totp.h"
#include "session/signed_cookie_codec.h"

namespace handlers {
namespace {

constexpr ShortCookie kPendingCookie{"pending_sign_in", "/login", 5 * 60};
// Tries of one pending sign-in, whatever the account's own count says.
constexpr int32_t kMaxTriesPerSignIn = 5;
constexpr int32_t kMaxWrongCodes = 5;

constexpr const char* kWrongCode = "This code is not right. Type the code your app shows now, or a recovery code.";
constexpr const char* kSignInTryAgain = "Signing in is not possible right now. Please try again in a moment.";

struct Pending {
  int32_t account_id = 0;
  int64_t generation = 0;
  int64_t nonce = 0;
};

std::optional<Pending> read_pending(const App& app, const http::Request& r) {
  auto values = read_short_cookie(app, r, kPendingCookie);
  if (!values) return std::nullopt;
  auto a = values->find("a"), g = values->find("g"), n = values->find("n");
  if (a == values->end() || g == values->end() || n == values->end()) return std::nullopt;
  if (a->second.number <= 0 || a->second.number > INT32_MAX) return std::nullopt;
  return Pending{static_cast<int32_t>(a->second.number), g->second.number, n->second.number};
}

// A random non-negative 62-bit number; nothing when the random source fails.
std::optional<int64_t> new_nonce() {
  std::string bytes = base::random_bytes(8);
  if (bytes.size() != 8) return std::nullopt;
  uint64_t n = 0;
  for (unsigned char c : bytes) n = (n << 8) | c;
  return static_cast<int64_t>(n >> 2);
}

// The page a visitor returns to after signing in: a local path or empty.
std::string return_path(const http::Form& form, const http::Request& r) {
  std::string next = form.get("next");
  if (next.empty()) {
    auto remembered = http::cookie_values(r, "next");
    if (!remembered.empty()) next = http::unescape(remembered.back(), false).value_or("");
  }
  return http::is_local_path(next) ? next : std::string();
}

void show_form(const App& app, http::Response& w, http::Request& r, const std::string& next,
               std::map<std::string, std::string> errors = {}, int status = 200, bool passkeys = false) {
  PageSet page;
  if (!parse_or_fail(w, "second_factor.html", page)) return;
  TemplateData data;
  data.passkey_second_factor = passkeys;
  data.flash = take_flash(app, w, r);
  data.form["next"] = next;
  data.form_errors = std::move(errors);
  set_page_status(w, status);
  execute_or_fail(w, page, data);
}

// The counts a try of the second step is taken under, in one statement before the check: the
// account's wrong codes and this pending sign-in's tries.
std::vector<models::ThrottleKey> attempt_keys(const App& app, const Pending& pending) {
  return {{"code", "account:" + std::to_string(pending.account_id), kMaxWrongCodes, app.throttle_window},
          {"pending", std::to_string(pending.nonce), kMaxTriesPerSignIn,
           std::chrono::seconds(kPendingCookie.lifetime_seconds)}};
}

// Deletes the cookie that remembered the page to return to, when the request carried one.
void forget_return_cookie(http::Response& w, const http::Request& r) {
  if (http::cookie_values(r, "next").empty()) return;
  http::Cookie forgotten{.name = "next", .path = "/login", .max_age = -1, .http_only = true};
  w.headers.add("Set-Cookie", http::set_cookie_value(forgotten));
}

// The sign-in waited too long or was voided: back to the first step.
void start_again(const App& app, http::Response& w, http::Request& r) {
  forget_short_cookie(app, w, kPendingCookie);
  if (base::Error saved = set_flash(app, w, r, Flash::sign_in_again))
    log_failure("The flash cookie could not be written", saved);
  http::redirect_reply(w, r, "/login", 303);
}

}  // namespace

base::Error begin_two_step_sign_in(const App& app, http::Response& w, http::Request& r, const models::Account& account,
                                   const std::string& next) {
  auto nonce = new_nonce();
  if (!nonce) return base::Error::make("no random bytes for a pending sign-in");
  session::SessionValues values;
  values["a"] = session::SessionValue::plain(account.id);
  values["g"] = session::SessionValue::plain(account.session_generation);
  values["n"] = session::SessionValue::plain(*nonce);
  if (base::Error saved = write_short_cookie(app, w, kPendingCookie, values)) return saved;
  http::redirect_reply(w, r, next.empty() ? "/login/second-factor" : "/login/second-factor?next=" + http::query_escape(next),
                       303);
  return {};
}

base::Task<void> second_factor_sign_in(const App& app, http::Response& w, http::Request& r) {
  if (r.method != "GET" && r.method != "POST") co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  const std::string next = return_path(form, r);
  auto pending = read_pending(app, r);
  if (!pending || !app.second_factors) co_return start_again(app, w, r);
  if (r.method == "GET") {
    bool passkeys = false;
    if (app.passkeys) {
      auto has = co_await app.passkeys->has_passkeys(pending->account_id);
      if (has.err) log_failure("The passkeys of an account could not be read", has.err);
      passkeys = has.value;
    }
    co_return show_form(app, w, r, next, {}, 200, passkeys);
  }

  std::string code = form.get("code");
  // Both counts are taken before the code is checked, in one statement: of codes sent at once,
  // at most the limit are checked.
  std::vector<models::ThrottleKey> keys = attempt_keys(app, *pending);
  auto wait = co_await app.throttle->take(keys);
  if (wait.err) {
    log_failure("A second sign-in step failed", wait.err);
    co_return show_form(app, w, r, next, field_message("generic", kSignInTryAgain), 503);
  }
  if (wait.value > 0) {
    co_return show_form(app, w, r, next,
                        field_message("generic", "Too many wrong codes. Try again in " +
                                         std::to_string(models::minutes_to_wait(wait.value)) + " minutes."),
                        429);
  }
  auto account = co_await app.users->get_account(pending->account_id);
  if (account.err == models::ErrNoRecord) co_return start_again(app, w, r);
  if (account.err) {
    log_failure("A second sign-in step failed", account.err);
    co_return show_form(app, w, r, next, field_message("generic", kSignInTryAgain), 503);
  }
  // A password changed or reset, or the account disabled, since the first step voids it.
  if (account.value.session_generation != pending->generation || account.value.disabled)
    co_return start_again(app, w, r);
  if (code.size() > 64) code.clear();
  auto accepted = co_await app.second_factors->accept_code(pending->account_id, std::move(code),
                                                           second_factor::time_step(session::unix_now()));
  if (accepted.err) {
    log_failure("A second sign-in step failed", accepted.err);
    co_return show_form(app, w, r, next, field_message("generic", kSignInTryAgain), 503);
  }
  if (accepted.value == models::AcceptedCode::none) co_return show_form(app, w, r, next, field_message("code", kWrongCode));

  if (base::Error cleared = co_await app.throttle->clear("code", keys[0].key))
    log_failure("The wrong codes of an account could not be cleared", cleared);
  if (base::Error saved = co_await begin_sign_in(app, w, r, account.value, true)) {
    log_failure("The session cookie could not be written", saved);
    co_return show_form(app, w, r, next, field_message("generic", kSignInTryAgain), 500);
  }
  co_await record_activity(app, r, account.value.id, models::ActivityKind::sign_in_second_factor);
  forget_short_cookie(app, w, kPendingCookie);
  forget_return_cookie(w, r);
  if (accepted.value == models::AcceptedCode::recovery) {
    base::log::print("Account ", pending->account_id, " signed in with a recovery code");
    RequestOrigin origin = origin_of(app, r);
    co_await notify_recovery_codes_used(app, account.value, origin.address, origin.user_agent);
    co_await record_activity(app, r, account.value.id, models::ActivityKind::recovery_code_used);
  }
  http::redirect_reply(w, r, next.empty() ? "/account" : next, 303);
}

base::Task<void> second_factor_passkey_options(const App& app, http::Response& w, http::Request& r) {
  if (r.method != "POST") co_return;
  if (!read_json_post(w, r)) co_return;
  auto pending = read_pending(app, r);
  if (!pending) co_return json_error(w, 400, "Your sign-in waited too long. Please sign in again.");
  if (!co_await take_passkey_attempt(app, w, r, "second-factor")) co_return;
  auto options =
      co_await passkey_request_options(app, models::ChallengePurpose::second_factor, pending->account_id);
  if (options.err) {
    log_failure("Passkey options of a second sign-in step", options.err);
    co_return json_error(w, 503, kSignInTryAgain);
  }
  json_answer(w, 200, options.value);
}

base::Task<void> second_factor_passkey(const App& app, http::Response& w, http::Request& r) {
  if (r.method != "POST") co_return;
  if (!read_json_post(w, r)) co_return;
  auto pending = read_pending(app, r);
  if (!pending) co_return json_error(w, 400, "Your sign-in waited too long. Please sign in again.");
  // Counted like codes: per account and per pending sign-in, before the check.
  std::vector<models::ThrottleKey> keys = attempt_keys(app, *pending);
  auto wait = co_await app.throttle->take(keys);
  if (wait.err) {
    log_failure("A second sign-in step failed", wait.err);
    co_return json_error(w, 503, kSignInTryAgain);
  }
  if (wait.value > 0) co_return json_error(w, 429, "Too many tries. Please wait a few minutes and sign in again.");
  auto account = co_await app.users->get_account(pending->account_id);
  if (account.err == models::ErrNoRecord) co_return json_error(w, 400, kPasskeyRefusedMessage);
  if (account.err) {
    log_failure("A second sign-in step failed", account.err);
    co_return json_error(w, 503, kSignInTryAgain);
  }
  if (account.value.session_generation != pending->generation || account.value.disabled)
    co_return json_error(w, 400, "Your sign-in waited too long. Please sign in again.");
  auto used = co_await check_passkey_assertion(app, r.body, models::ChallengePurpose::second_factor,
                                               pending->account_id, false);
  if (used.err == ErrPasskeyRefused) {
    base::log::line("A passkey as second factor was refused: " + used.err.cause());
    co_return json_error(w, 400, kPasskeyRefusedMessage);
  }
  if (used.err) {
    log_failure("A second sign-in step failed", used.err);
    co_return json_error(w, 503, kSignInTryAgain);
  }
  if (base::Error cleared = co_await app.throttle->clear("code", keys[0].key))
    log_failure("The wrong codes of an account could not be cleared", cleared);
  if (base::Error saved = co_await begin_sign_in(app, w, r, account.value, true)) {
    log_failure("The session cookie could not be written", saved);
    co_return json_error(w, 500, kSignInTryAgain);
  }
  co_await record_activity(app, r, account.value.id, models::ActivityKind::sign_in_second_factor);
  forget_short_cookie(app, w, kPendingCookie);
  const std::string next = return_path(http::Form{}, r);
  forget_return_cookie(w, r);
  json_redirect(w, next.empty() ? "/account" : next);
}

}  // namespace handlers
