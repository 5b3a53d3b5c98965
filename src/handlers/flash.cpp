/*
 * Turns a Flash value into its words and carries it from one answer to the next in a cookie named
 * "flash". set_flash writes the value's number into the redirect's answer; take_flash, called
 * while building the page shown next, reads it back, returns its words and deletes the cookie.
 * Only the number travels, so the words a visitor sees always come from flash_text.
 */
#include "handlers/flash.h"

#include "base/log.h"
#include "handlers/failure.h"
#include "http/reply.h"

namespace handlers {
namespace {

constexpr const char* kCookie = "flash";

}  // namespace

// Cookies carry the enumerators' numbers, so inserting or reordering values in Flash changes what
// a cookie already in a browser shows; the order of the cases in this switch does not matter.
std::string flash_text(Flash message) {
  switch (message) {
    case Flash::none: return {};
    case Flash::registered: return "Account created — sign in";
    case Flash::registered_check_mail:
      return "Account created — sign in. A link to confirm your e-mail address is on its way.";
    case Flash::signed_out: return "You are signed out.";
    case Flash::deleted: return "Your account has been deleted.";
    case Flash::password_reset: return "Your password has been changed. Sign in with the new one.";
    case Flash::profile_saved: return "Your details have been saved.";
    case Flash::password_changed:
      return "Your password has been changed. Every other device was signed out.";
    case Flash::email_change_sent:
      return "A link to confirm your new address is on its way. Your address changes once you open it.";
    case Flash::verification_sent: return "A new link to confirm your address is on its way.";
    case Flash::verification_too_soon:
      return "A link was sent less than a minute ago. Please check your mail, or try again in a minute.";
    case Flash::already_verified: return "Your address is confirmed already.";
    case Flash::sign_in_ended: return "That sign-in has ended: the browser is signed out.";
    case Flash::sign_in_gone: return "That sign-in had ended already.";
    case Flash::billing_off: return "Payments are not set up on this site, so there is no billing to manage.";
    case Flash::passkey_added: return "Your passkey has been added. You can sign in with it now.";
    case Flash::passkey_renamed: return "Your passkey has been renamed.";
    case Flash::passkey_removed: return "Your passkey has been removed.";
    case Flash::two_factor_on: return "Two-step sign-in is on: signing in now asks for a code from your app.";
    case Flash::two_factor_off: return "Two-step sign-in is off: signing in asks for your password only.";
    case Flash::sign_in_again: return "Your sign-in waited too long for its code. Please sign in again.";
  }
  // A number that no enumerator holds falls through the switch to here and shows as empty text.
  return {};
}

base::Error set_flash(const App& app, http::Response& w, http::Request& r, Flash message) {
  auto [session, ignored] = app.store->get_session(r, kCookie);
  // Whatever the cookie held before is dropped, so it carries only the newest message, under "m".
  session->values.clear();
  session->values["m"] = session::SessionValue::plain(static_cast<int64_t>(message));
  return app.store->save_session(r, w, *session);
}

std::string take_flash(const App& app, http::Response& w, http::Request& r) {
  auto [session, err] = app.store->get_session(r, kCookie);
  auto m = session->values.find("m");
  if (err || m == session->values.end()) return {};
  // The stored number is cast back without a range check; flash_text answers an unknown one with
  // empty text.
  std::string text = flash_text(static_cast<Flash>(m->second.number));
  // Shown once: the cookie is deleted with this answer.
  session::CookieSession gone = *session;
  // The copy is saved with no values and a negative max age, which makes the browser drop the
  // cookie; if that save fails it is only logged and the text is still returned.
  gone.values.clear();
  gone.attributes.max_age = -1;
  if (base::Error saved = app.store->save_session(r, w, gone))
    base::log::line("The flash cookie could not be deleted: " + saved.text());
  session->values.clear();
  return text;
}

void redirect_with_flash(const App& app, http::Response& w, http::Request& r, Flash message, std::string_view to) {
  // A cookie that cannot be written costs only the message; the 303 still makes the browser fetch
  // to with GET, and that page's take_flash shows it.
  if (base::Error saved = set_flash(app, w, r, message)) log_failure("The flash cookie could not be written", saved);
  http::redirect_reply(w, r, to, 303);
}

}  // namespace handlers
