// The member's own settings, from the forms of the account page: names, password and address.

#include <array>
#include <string_view>

#include "base/log.h"
#include "handlers/account_page.h"
#include "handlers/activity_record.h"
#include "handlers/failure.h"
#include "handlers/field_message.h"
#include "handlers/flash.h"
#include "handlers/hash_slot.h"
#include "handlers/mail_texts.h"
#include "handlers/pages.h"
#include "handlers/password_confirm.h"
#include "handlers/second_factor_pages.h"
#include "handlers/render.h"
#include "handlers/security_notices.h"
#include "handlers/sign_in_record.h"
#include "handlers/validation.h"
#include "http/reply.h"
#include "mail/sender.h"
#include "models/errors.h"
#include "models/tokens.h"

namespace handlers {
namespace {

// Shown when update_profile fails: the names form comes back with what was typed and the status
// 503.
constexpr const char* kSettingsTryAgain = "Your change could not be saved right now. Please try again in a moment.";
// Shown under "generic" when no HashSlot is free or the users store answers ErrBusy; pages that
// show it are sent with the status 503.
constexpr const char* kBusy = "Too many passwords are being checked right now. Please try again in a moment.";
// One message for an empty, overlong or NUL-holding password and for a wrong one, so the form
// answers all of these the same way.
constexpr const char* kWrongPassword = "This is not your current password";

// A form of the account page: the id of its card and its fields in the order shown.
struct AccountForm {
  // The id the page gets in RejectedForm, to name the rejected form.
  std::string_view card;
  // Three places whatever the form holds: kNamesForm leaves the third empty, which is why
  // show_rejected skips empty fields.
  std::array<std::string_view, 3> fields;
};
constexpr AccountForm kNamesForm{"card-names", {"firstname", "lastname"}};
constexpr AccountForm kPasswordForm{"card-password", {"current_password", "password"}};
constexpr AccountForm kEmailForm{"card-email", {"email", "email_current_password", "email_code"}};

// The account page again, with the form's messages and what was typed (never a password). The
// page names the rejected form at its top, and the cursor is in the form's first field with a
// message (its first field when the message is about the whole form), so the browser shows it.
base::Task<void> show_rejected(const App& app, http::Response& w, const SignedIn& who, const AccountForm& rejected,
                               std::map<std::string, std::string> errors, std::map<std::string, std::string> typed,
                               int status = 200) {
  TemplateData data = member_page_data(who);
  data.RejectedForm = rejected.card;
  // Focus starts on the first field, and the loop moves it to the first field in shown order that
  // has a message. A "generic" message matches no field, so it leaves the focus where it is:
  // {"generic"} on the password form focuses current_password, and {"password"} focuses password.
  data.Focus = rejected.fields[0];
  for (std::string_view field : rejected.fields) {
    if (!field.empty() && errors.contains(std::string(field))) {
      data.Focus = field;
      break;
    }
  }
  data.form_errors = std::move(errors);
  // Typed values are laid over data.form; every caller passes {} for the password forms, so a
  // password is never written back into the page.
  for (auto& [field, value] : typed) data.form[field] = std::move(value);
  // The status has to be set before render_account_page, which writes the page with the status
  // already set.
  set_page_status(w, status);
  co_await render_account_page(app, who, w, std::move(data));
}

}  // namespace

// Checks the current password: it gives the messages to show, which are empty when the password
// matches. An err means answer_failure has already written the answer, and the caller must return
// without writing. The cheap checks run first, so a malformed password never takes a HashSlot or
// reaches the users store.
base::Task<base::Result<std::map<std::string, std::string>>> confirm_password(const App& app, const SignedIn& who,
                                                                             http::Response& w, http::Request& r,
                                                                             const std::string& current) {
  using Out = base::Result<std::map<std::string, std::string>>;
  std::map<std::string, std::string> errors;
  // The limits are checked before any hashing. A password over kMaxPasswordBytes or with a NUL
  // byte is treated as wrong, not as a failure.
  if (current.empty() || current.size() > kMaxPasswordBytes || current.find('\0') != std::string::npos) {
    errors["current_password"] = kWrongPassword;
    co_return Out{std::move(errors), {}};
  }
  // The slot is a local, so it lives through the check_password await and ends when this coroutine
  // returns.
  HashSlot slot(r);
  if (!slot) {
    errors["generic"] = kBusy;
    co_return Out{std::move(errors), {}};
  }
  auto match = co_await app.users->check_password(who.id, current);
  // Busy is an answer the member can act on (try again), not a failure, so it goes back as a
  // "generic" message.
  if (match.err == models::ErrBusy) {
    errors["generic"] = kBusy;
    co_return Out{std::move(errors), {}};
  }
  if (match.err) {
    answer_failure(w, "Checking the password of account " + std::to_string(who.id), match.err);
    co_return Out{{}, match.err};
  }
  // A password that does not match adds the message; a match leaves the map empty, and that empty
  // map means confirmed.
  if (!match.value) errors["current_password"] = kWrongPassword;
  co_return Out{std::move(errors), {}};
}

base::Task<void> account_profile(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (r.method != "POST") co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  // Names and the email are read with get, while both passwords are read with body_get.
  std::string firstname = form.get("firstname");
  std::string lastname = form.get("lastname");
  std::map<std::string, std::string> errors;
  if (std::string bad = name_message(firstname); !bad.empty()) errors["firstname"] = bad;
  if (std::string bad = name_message(lastname); !bad.empty()) errors["lastname"] = bad;
  if (!errors.empty()) {
    std::map<std::string, std::string> typed;
    // A name holding a NUL byte is not echoed back; its message still shows.
    if (firstname.find('\0') == std::string::npos) typed["firstname"] = firstname;
    if (lastname.find('\0') == std::string::npos) typed["lastname"] = lastname;
    co_return co_await show_rejected(app, w, who, kNamesForm, std::move(errors), std::move(typed));
  }
  // On a store failure the member sees the form again with their names kept and a "generic"
  // try-again message, and the failure is only logged.
  if (base::Error err = co_await app.users->update_profile(who.id, firstname, lastname)) {
    log_failure("Saving the names of account " + std::to_string(who.id), err);
    std::map<std::string, std::string> typed{{"firstname", firstname}, {"lastname", lastname}};
    co_return co_await show_rejected(app, w, who, kNamesForm, field_message("generic", kSettingsTryAgain), std::move(typed), 503);
  }
  // A saved change answers with a redirect and a flash, not with a page.
  redirect_with_flash(app, w, r, Flash::profile_saved, "/account");
}

base::Task<void> account_password(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (r.method != "POST") co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  std::string current = form.body_get("current_password");
  std::string password = form.body_get("password");
  const models::Account& a = who.member.account;
  std::map<std::string, std::string> errors;
  // The new password is checked (against the user name, the address and the common list) before
  // the current one. A weak new password is therefore refused without spending a hash on
  // confirm_password.
  if (std::string bad = new_password_message(password, a.username, a.email, app.common_passwords); !bad.empty())
    errors["password"] = bad;
  // The typed values are {} so no password reaches the page.
  if (!errors.empty()) co_return co_await show_rejected(app, w, who, kPasswordForm, std::move(errors), {});
  auto confirmed = co_await confirm_password(app, who, w, r, current);
  if (confirmed.err) co_return;
  if (!confirmed.value.empty()) {
    // "generic" only comes from the busy paths of confirm_password, so it means 503; a wrong
    // password is an ordinary 200 page.
    int status = confirmed.value.contains("generic") ? 503 : 200;
    co_return co_await show_rejected(app, w, who, kPasswordForm, std::move(confirmed.value), {}, status);
  }

  // confirm_password's slot ended when that coroutine returned, so hashing the new password needs
  // a slot of its own.
  HashSlot slot(r);
  if (!slot) co_return co_await show_rejected(app, w, who, kPasswordForm, field_message("generic", kBusy), {}, 503);
  auto generation = co_await app.users->set_password(who.id, password);
  if (generation.err == models::ErrBusy) co_return co_await show_rejected(app, w, who, kPasswordForm, field_message("generic", kBusy), {}, 503);
  // ErrBusy is handled just above; any other error here is answered as a failure.
  if (generation.err) co_return answer_failure(w, "Changing the password of account " + std::to_string(who.id), generation.err);
  // Every session of the account ended with the new generation; this browser signs in anew.
  models::Account signed_in = a;
  // The copy carries the generation that set_password returned, so the cookie written for this
  // browser belongs to it and not to the ended sessions.
  signed_in.session_generation = generation.value;
  if (base::Error saved = co_await begin_sign_in(app, w, r, signed_in))
    co_return answer_failure(w, "The session cookie could not be written after a password change", saved);
  // The notice takes the request's address and user agent from origin_of.
  RequestOrigin origin = origin_of(app, r);
  // The notice goes to the account's address as it was before this request (a), after the new
  // cookie is written.
  co_await notify_password_changed(app, a, origin.address, origin.user_agent);
  co_await record_activity(app, r, who.id, models::ActivityKind::password_changed);
  redirect_with_flash(app, w, r, Flash::password_changed, "/account");
}

base::Task<void> account_email(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (r.method != "POST") co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  std::string current = form.body_get("current_password");
  std::string email = form.get("email");
  const models::Account& a = who.member.account;
  std::map<std::string, std::string> typed;
  // Unlike the passwords, the email is echoed back unless it holds a NUL byte.
  if (email.find('\0') == std::string::npos) typed["email"] = email;
  std::map<std::string, std::string> errors;
  if (std::string bad = email_message(email); !bad.empty()) {
    errors["email"] = bad;
  } else if (email == a.email) {
    errors["email"] = "This is your address already";
  }
  if (!errors.empty()) co_return co_await show_rejected(app, w, who, kEmailForm, std::move(errors), std::move(typed));
  auto confirmed = co_await confirm_password(app, who, w, r, current);
  if (confirmed.err) co_return;
  if (!confirmed.value.empty()) {
    // As for the password form: "generic" means busy (503), anything else 200.
    int status = confirmed.value.contains("generic") ? 503 : 200;
    // This form's own password field shows the message, not the password form's.
    if (auto wrong = confirmed.value.extract("current_password"))
      confirmed.value["email_current_password"] = std::move(wrong.mapped());
    co_return co_await show_rejected(app, w, who, kEmailForm, std::move(confirmed.value), std::move(typed), status);
  }
  // With a second factor on, the address changes only with a code as well: a password and a
  // session taken together cannot move the account's mail (and its password resets) elsewhere.
  auto code = co_await check_code_if_required(app, who.id, form.get("code"));
  if (code.err) co_return answer_failure(w, "Checking the code of account " + std::to_string(who.id), code.err);
  // A non-empty message means the code was refused, and the status comes with it. An empty message
  // lets the change go on, including when no code is needed.
  if (!code.value.message.empty())
    co_return co_await show_rejected(app, w, who, kEmailForm, field_message("email_code", code.value.message), std::move(typed),
                                     code.value.status);

  // The token's hash is stored with the change, and the token itself travels only in the link
  // mailed to the new address.
  auto token = models::new_token();
  if (token.err) co_return answer_failure(w, "Changing the address of account " + std::to_string(who.id), token.err);
  // The last argument of verify_mail is true here, as in the admin area when it resends to a
  // pending address.
  models::TokenMail link{token.value.hash, verify_mail(app.baseurl, email, token.value.token, true)};
  mail::OutgoingMail notice;
  // The old address gets a notice only when there is one; otherwise notice stays
  // default-constructed.
  if (!a.email.empty()) notice = email_change_notice(app.baseurl, a.email, email);
  // One call stores the pending address, the link mail and the notice. It reports a taken address
  // and a too-early repeat as the errors checked below.
  base::Error err = co_await app.tokens->change_email(who.id, email, std::move(link), std::move(notice));
  if (err == models::ErrDuplicateEmail) {
    co_return co_await show_rejected(app, w, who, kEmailForm, field_message("email", "An account with this email address already exists"), std::move(typed));
  }
  // A second request within a minute is refused with 429, and the address typed is kept.
  if (err == models::ErrTooSoon) {
    co_return co_await show_rejected(
        app, w, who, kEmailForm, field_message("email", "A link was sent less than a minute ago. Please wait a minute before trying again."),
        std::move(typed), 429);
  }
  if (err) co_return answer_failure(w, "Changing the address of account " + std::to_string(who.id), err);
  // The mailer, when there is one, is woken only after change_email has stored the mails.
  if (app.mailer) app.mailer->wake();
  co_await record_activity(app, r, who.id, models::ActivityKind::email_change_requested);
  redirect_with_flash(app, w, r, Flash::email_change_sent, "/account");
}

}  // namespace handlers
