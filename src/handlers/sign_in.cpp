// Registration, sign-in and sign-out.

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "handlers/activity_record.h"
#include "handlers/failure.h"
#include "handlers/flash.h"
#include "handlers/mail_texts.h"
#include "handlers/hash_slot.h"
#include "handlers/pages.h"
#include "handlers/second_factor_pages.h"
#include "handlers/render.h"
#include "handlers/validation.h"
#include "http/client_address.h"
#include "http/local_path.h"
#include "http/url.h"
#include "http/cookies.h"
#include "http/reply.h"
#include "handlers/security_notices.h"
#include "handlers/sign_in_gate.h"
#include "handlers/sign_in_record.h"
#include "models/names.h"
#include "models/throttle.h"
#include "models/errors.h"
#include "mail/sender.h"

namespace handlers {
namespace {

namespace asio = boost::asio;

constexpr const char* kTryAgainSignIn = "Signing in is not possible right now. Please try again in a moment.";
constexpr const char* kTryAgainRegister =
    "Your account could not be created right now. Please try again in a moment.";
constexpr const char* kSignInBusy = "Too many sign-ins are being checked right now. Please try again in a moment.";

// Failed sign-ins allowed within one throttle window, per user name and per client address.
constexpr int32_t kMaxFailuresPerName = 5;
constexpr int32_t kMaxFailuresPerAddress = 50;
// Registrations allowed per client address and hour.
constexpr int32_t kMaxRegistrationsPerAddress = 20;

std::string too_many_failures(int64_t seconds) {
  int64_t minutes = models::minutes_to_wait(seconds);
  return "Too many failed sign-ins. Try again in " + std::to_string(minutes) +
         (minutes == 1 ? " minute." : " minutes.");
}

// One message under one field of a form.
std::map<std::string, std::string> form_message(std::string field, std::string text) {
  return {{std::move(field), std::move(text)}};
}

// Renders page again with the form's messages and what was typed (never a password), as the
// rejected form of a visitor.
base::Task<void> render_rejected(const App& app, http::Response& w, http::Request& r,
                                 const PageSet& page, std::map<std::string, std::string> errors,
                                 std::map<std::string, std::string> typed = {}) {
  auto who = co_await signed_in_member(app, w, r);
  if (who.err) co_return answer_failure(w, "Reading the signed-in account", who.err);
  TemplateData data;
  data.authenticated_user = who.value.id;
  data.form_errors = std::move(errors);
  data.form = std::move(typed);
  execute_or_fail(w, page, data);
}

// The page again with a message under "generic" and the given status.
base::Task<void> render_refused(const App& app, http::Response& w, http::Request& r,
                                const PageSet& page, int status, std::string message,
                                std::map<std::string, std::string> typed = {}) {
  set_page_status(w, status);
  co_await render_rejected(app, w, r, page, form_message("generic", std::move(message)), std::move(typed));
}

// The page again with a message under "generic", for an attempt turned away before it reached
// the database: a flood that is refused costs no database connection. The cookie's account (if
// any) is taken as it stands, only to choose the page's links; nothing is shown of the account.
void render_turned_away(const App& app, http::Response& w, http::Request& r, const PageSet& page, int status,
                        std::string message, std::map<std::string, std::string> typed) {
  set_page_status(w, status);
  TemplateData data;
  if (auto [session, err] = app.store->get_session(r, "id"); !err) {
    auto id = session->values.find("id");
    if (id != session->values.end() && id->second.is_account_id()) data.authenticated_user = static_cast<int32_t>(id->second.number);
  }
  data.form_errors = form_message("generic", std::move(message));
  data.form = std::move(typed);
  execute_or_fail(w, page, data);
}

// The account a sign-in attempt was counted under ("account:<id>"), or 0 for a name no account has.
int32_t counted_account(std::string_view name_key) {
  constexpr std::string_view prefix = "account:";
  if (!name_key.starts_with(prefix)) return 0;
  int32_t id = 0;
  for (char c : name_key.substr(prefix.size())) {
    if (c < '0' || c > '9' || id > 100000000) return 0;
    id = id * 10 + (c - '0');
  }
  return id;
}

// A wrong password for an existing account goes into its activity record. When it uses up the
// last attempt of the account's window, that is recorded too and its owner is told (at most once
// a minute). Attempts refused afterwards are not counted and record or tell nothing: a flood of
// them costs no statement beyond its count. A name no account has costs the same statement,
// recording nothing, so that the answer's timing does not tell which names exist.
base::Task<void> note_failed_sign_in(const App& app, const http::Request& r, const models::Throttle::SignInTry& taken,
                                     int32_t limit) {
  int32_t id = counted_account(taken.name_key);
  if (id == 0) co_return co_await record_activity_for_nobody(app, r, models::ActivityKind::sign_in_failed);
  co_await record_activity(app, r, id, models::ActivityKind::sign_in_failed);
  if (taken.name_hits < limit) co_return;
  co_await record_activity(app, r, id, models::ActivityKind::sign_in_limit_reached);
  models::Account account;
  account.id = id;
  RequestOrigin origin = origin_of(app, r);
  co_await notify_sign_in_limit(app, account, origin.address, origin.user_agent);
}

// What was typed into a form, without fields holding a NUL (which cannot be shown back).
std::map<std::string, std::string> typed_fields(std::initializer_list<std::pair<const char*, const std::string*>> fields) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : fields)
    if (value->find('\0') == std::string::npos) out[name] = *value;
  return out;
}

}  // namespace

base::Task<void> login(const App& app, http::Response& w, http::Request& r) {
  PageSet page;
  if (!parse_or_fail(w, "login.html", page)) co_return;
  if (r.method != "GET" && r.method != "POST") co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  // The page that sent the visitor here, returned to after signing in; only a path of this site.
  std::string next = form.get("next");
  if (next.empty() && r.method == "GET") {
    auto remembered = http::cookie_values(r, kReturnCookie);
    if (!remembered.empty()) next = http::unescape(remembered.back(), false).value_or("");
  }
  if (!http::is_local_path(next)) next.clear();
  if (r.method == "GET") {
    TemplateData data;
    data.flash = take_flash(app, w, r);
    data.form["next"] = next;
    execute_or_fail(w, page, data);
    co_return;
  }

  std::string password = form.body_get("password");
  std::string username = form.get("username");
  auto typed = typed_fields({{"username", &username}, {"next", &next}});
  auto errors = validate_credentials(username, password);
  if (!errors.empty()) co_return co_await render_rejected(app, w, r, page, std::move(errors), std::move(typed));

  // Guessing is slowed per account (every spelling of a name is one account; an unknown name is
  // counted under its folded form) and per client address, across every process on this
  // database. The attempt is counted before its password is checked, in one statement, so that
  // requests arriving together cannot all pass; a refused attempt costs no password check.
  const std::string address = http::client_address(r, app.proxies);
  SignInGate::Admission admitted;
  if (app.sign_in_gate) {
    admitted = co_await app.sign_in_gate->enter(address);
    if (admitted.blocked_for > 0)
      co_return render_turned_away(app, w, r, page, 429, too_many_failures(admitted.blocked_for), std::move(typed));
    if (!admitted.pass) co_return render_turned_away(app, w, r, page, 503, kSignInBusy, std::move(typed));
  }
  // The count is taken to its end even when the client goes away meanwhile (a reset HTTP/2
  // stream, a closed connection): a statement cut off costs the pool its connection, and a flood
  // of requests reset at once would make it connect again for each. Whether the client went
  // away is looked at once the statement is done; then nobody waits for the answer, and the
  // attempt stays counted.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation(),
                                                     asio::disable_cancellation());
  co_await asio::this_coro::throw_if_cancelled(false);
  auto taken = co_await app.throttle->take_sign_in(models::fold_username(username), kMaxFailuresPerName, address,
                                                 kMaxFailuresPerAddress, app.throttle_window);
  const bool gone = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(true);
  if (gone) co_return;
  if (taken.err) {
    admitted.pass = {};
    log_failure("Sign-in failed", taken.err);
    co_return co_await render_rejected(app, w, r, page, form_message("generic", kTryAgainSignIn));
  }
  if (taken.value.wait > 0) {
    admitted.pass = {};
    if (app.sign_in_gate) app.sign_in_gate->blocked(address, taken.value.address_wait);
    co_return co_await render_refused(app, w, r, page, 429, too_many_failures(taken.value.wait), std::move(typed));
  }
  // Work that could not be done gives its attempt back: a busy site is not the visitor's doing.
  std::vector<models::ThrottleKey> counted = {{"name", taken.value.name_key}, {"addr", address}};
  auto give_back = [&]() -> base::Task<void> {
    if (base::Error released = co_await app.throttle->release(counted))
      log_failure("A sign-in attempt could not be given back", released);
  };

  HashSlot slot(r);
  if (!slot) {
    co_await give_back();
    co_return co_await render_refused(app, w, r, page, 503, kSignInBusy, std::move(typed));
  }
  auto [account, err] = co_await app.users->authenticate(taken.value.account, username, password);
  admitted.pass = {};
  if (err == models::ErrInvalidCredentials) {
    if (app.sign_in_gate) app.sign_in_gate->failed(address);
    co_await note_failed_sign_in(app, r, taken.value, kMaxFailuresPerName);
    co_return co_await render_rejected(app, w, r, page, form_message("generic", "Email or Password is incorrect"),
                                       std::move(typed));
  }
  if (err == models::ErrAccountDisabled) {
    co_return co_await render_refused(app, w, r, page, 403, kAccountDisabledMessage, std::move(typed));
  }
  if (err) co_await give_back();
  if (err == models::ErrBusy) co_return co_await render_refused(app, w, r, page, 503, kSignInBusy, std::move(typed));
  if (err) {
    // The database could not answer: say so rather than blame the member's password.
    log_failure("Sign-in failed", err);
    co_return co_await render_rejected(app, w, r, page, form_message("generic", kTryAgainSignIn));
  }
  // The account's failures are forgotten and the address gets its attempt back.
  if (app.sign_in_gate) app.sign_in_gate->signed_in(address);
  if (base::Error cleared = co_await app.throttle->signed_in(taken.value.name_key, address))
    log_failure("The failed sign-ins of a name could not be cleared", cleared);
  // An account with a second factor gets no session yet: the code comes first.
  if (app.second_factors && taken.value.account.has_second_factor) {
    if (base::Error saved = begin_two_step_sign_in(app, w, r, account, next)) {
      log_failure("The pending sign-in cookie could not be written", saved);
      co_return co_await render_refused(app, w, r, page, 500, kTryAgainSignIn);
    }
    co_return;
  }
  if (base::Error saved = co_await begin_sign_in(app, w, r, account)) {
    log_failure("The session cookie could not be written", saved);
    co_return co_await render_refused(app, w, r, page, 500, kTryAgainSignIn);
  }
  co_await record_activity(app, r, account.id, models::ActivityKind::sign_in_password);
  if (!http::cookie_values(r, kReturnCookie).empty()) {
    http::Cookie forgotten{.name = kReturnCookie, .path = "/login", .max_age = -1, .http_only = true};
    w.headers.add("Set-Cookie", http::set_cookie_value(forgotten));
  }
  http::redirect_reply(w, r, next.empty() ? "/account" : next, 303);
}

base::Task<void> logout(const App& app, http::Response& w, http::Request& r) {
  PageSet page;
  if (!parse_or_fail(w, "logout.html", page)) co_return;
  if (r.method == "GET") {
    auto who = co_await signed_in_member(app, w, r);
    if (who.err) co_return answer_failure(w, "Reading the signed-in account", who.err);
    execute_or_fail(w, page, member_page_data(who.value));
  } else if (r.method == "POST") {
    // The sign-in ends for good, so that a copy of the cookie taken before is worth nothing;
    // "everywhere" ends every sign-in of the account.
    http::Form form;
    if (!read_form(w, r, form)) co_return;
    auto who = co_await signed_in_member(app, w, r);
    if (who.err) co_return answer_failure(w, "Signing out", who.err);
    if (who.value.id != 0) {
      base::Error ended;
      if (form.get("everywhere") == "1") {
        ended = (co_await app.users->end_all_sessions(who.value.id)).err;
      } else {
        ended = co_await app.users->end_sign_in(who.value.id, who.value.sign_in, app.session_lifetime);
      }
      // Every copy of the cookie reads as signed out from this process's next request on.
      if (app.member_cache) app.member_cache->forget(who.value.id);
      if (ended) co_return answer_failure(w, "Signing out account " + std::to_string(who.value.id), ended);
      co_await record_activity(app, r, who.value.id,
                               form.get("everywhere") == "1" ? models::ActivityKind::sign_out_everywhere
                                                             : models::ActivityKind::sign_out);
    }
    if (base::Error saved = clear_sign_in(app, w, r)) {
      co_return answer_failure(w, "The session cookie could not be written at sign-out", saved);
    }
    if (base::Error saved = set_flash(app, w, r, Flash::signed_out))
      log_failure("The flash cookie could not be written", saved);
    http::redirect_reply(w, r, "/", 303);
  }
}

base::Task<void> register_account(const App& app, http::Response& w, http::Request& r) {
  PageSet page;
  if (!parse_or_fail(w, "register.html", page)) co_return;

  if (r.method == "GET") {
    auto who = co_await signed_in_member(app, w, r);
    if (who.err) co_return answer_failure(w, "Reading the signed-in account", who.err);
    TemplateData data;
    data.authenticated_user = who.value.id;
    data.account = who.value.member.account;
    execute_or_fail(w, page, data);
    co_return;
  }
  if (r.method != "POST") co_return;

  http::Form form;
  if (!read_form(w, r, form)) co_return;
  std::string username = form.get("username");
  std::string password = form.body_get("password");
  std::string firstname = form.get("firstname");
  std::string lastname = form.get("lastname");
  std::string email = form.get("email");
  auto typed = typed_fields({{"username", &username}, {"firstname", &firstname}, {"lastname", &lastname},
                             {"email", &email}});
  std::map<std::string, std::string> errors;
  std::string normalized;
  if (std::string bad = new_username_message(username, normalized); !bad.empty()) errors["username"] = bad;
  if (std::string bad = new_password_message(password, username, email, app.common_passwords); !bad.empty())
    errors["password"] = bad;
  if (!email.empty()) {
    if (std::string bad = email_message(email); !bad.empty()) errors["email"] = bad;
  }
  if (std::string bad = name_message(firstname); !bad.empty()) errors["firstname"] = bad;
  if (std::string bad = name_message(lastname); !bad.empty()) errors["lastname"] = bad;
  if (!errors.empty()) {
    // Names with a NUL were once reported as one message about the whole form.
    if (firstname.find('\0') != std::string::npos || lastname.find('\0') != std::string::npos)
      errors["generic"] = "Names cannot contain a NUL character";
    co_return co_await render_rejected(app, w, r, page, std::move(errors), std::move(typed));
  }

  // Counted before the account is made, in one statement, so that at most the limit pass
  // however many arrive at once.
  std::vector<models::ThrottleKey> registrations = {
      {"register", http::client_address(r, app.proxies), kMaxRegistrationsPerAddress, std::chrono::hours(1)}};
  auto wait = co_await app.throttle->take(registrations);
  if (wait.err) {
    log_failure("Registration failed", wait.err);
    co_return co_await render_rejected(app, w, r, page, form_message("generic", kTryAgainRegister));
  }
  if (wait.value > 0) {
    co_return co_await render_refused(app, w, r, page, 429,
                                      "Too many accounts were created from your address. Try again in " +
                                          std::to_string(models::minutes_to_wait(wait.value)) + " minutes.",
                                      std::move(typed));
  }
  // A registration that could not be tried (the site was busy) gives its place back.
  auto give_back = [&]() -> base::Task<void> {
    if (base::Error released = co_await app.throttle->release(registrations))
      log_failure("A registration could not be given back", released);
  };

  // The address's link is written with the account, or neither is.
  std::optional<models::TokenMail> verify;
  if (!email.empty()) {
    auto token = models::new_token();
    if (token.err) {
      log_failure("Registration failed", token.err);
      co_await give_back();
      co_return co_await render_refused(app, w, r, page, 503, kTryAgainRegister, std::move(typed));
    }
    verify = models::TokenMail{token.value.hash, verify_mail(app.baseurl, email, token.value.token, false)};
  }

  HashSlot slot(r);
  if (!slot) {
    co_await give_back();
    co_return co_await render_refused(app, w, r, page, 503, kSignInBusy, std::move(typed));
  }
  auto [new_id, err] = co_await app.users->insert(normalized, password, firstname, lastname, email, std::move(verify));
  if (err == models::ErrDuplicateUsername) {
    co_return co_await render_rejected(app, w, r, page, form_message("username", "This username is already taken"),
                                       std::move(typed));
  }
  if (err == models::ErrDuplicateEmail) {
    co_return co_await render_rejected(app, w, r, page,
                                       form_message("email", "An account with this email address already exists"),
                                       std::move(typed));
  }
  if (err) co_await give_back();
  if (err == models::ErrBusy) co_return co_await render_refused(app, w, r, page, 503, kSignInBusy, std::move(typed));
  if (err) {
    log_failure("Registration failed", err);
    co_return co_await render_rejected(app, w, r, page, form_message("generic", kTryAgainRegister), std::move(typed));
  }
  if (!email.empty() && app.mailer) app.mailer->wake();
  if (base::Error saved = set_flash(app, w, r, email.empty() ? Flash::registered : Flash::registered_check_mail))
    log_failure("The flash cookie could not be written", saved);
  http::redirect_reply(w, r, "/login", 303);
}

}  // namespace handlers
