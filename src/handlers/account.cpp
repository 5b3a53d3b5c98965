// The member's account page and the deletion of the account.

#include "base/log.h"
#include "handlers/account_page.h"
#include "handlers/activity_record.h"
#include "handlers/failure.h"
#include "handlers/flash.h"
#include "handlers/pages.h"
#include "handlers/passkey_pages.h"
#include "handlers/second_factor_pages.h"
#include "handlers/payments_state.h"
#include "handlers/render.h"
#include "handlers/sign_in_list.h"
#include "http/reply.h"

namespace handlers {

// Only GET renders the page. Any other method returns without writing anything here.
base::Task<void> account(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (r.method != "GET") co_return;
  TemplateData data = member_page_data(who);
  data.flash = take_flash(app, w, r);
  co_await render_account_page(app, who, w, std::move(data));
}

base::Task<void> delete_account(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (r.method != "POST") co_return;
  base::log::print("Deleting account with id ", who.id);
  // A failed deletion re-renders the account page with status 503 and a generic form error, and
  // neither the sign-in nor the flash is touched.
  if (base::Error err = co_await app.users->delete_account(who.id)) {
    // Nothing is reported as done: the member stays signed in and may try again.
    log_failure("Account " + std::to_string(who.id) + " could not be deleted", err);
    TemplateData data = member_page_data(who);
    data.form_errors["generic"] =
        "Your account could not be deleted right now. Please try again in a moment.";
    set_page_status(w, 503);
    co_return co_await render_account_page(app, who, w, std::move(data));
  }

  // From here on, the account is already deleted. Failures to clear the sign-in or to write the
  // flash are only logged, and the redirect is still sent.
  if (base::Error err = clear_sign_in(app, w, r)) {
    log_failure("The session cookie could not be reset after deleting an account", err);
  }
  if (base::Error err = set_flash(app, w, r, Flash::deleted)) log_failure("The flash cookie could not be written", err);
  // A 303 makes the browser follow with a GET to "/".
  http::redirect_reply(w, r, "/", 303);
}

}  // namespace handlers
