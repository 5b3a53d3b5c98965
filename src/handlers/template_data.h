#pragma once
// The one record every page is rendered with. Handlers start from the all-empty record and set
// only what their page needs; render.h turns it into the names the files under ui/ use.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "handlers/second_factor_data.h"
#include "models/account.h"
#include "models/sign_ins.h"

namespace handlers {

// A price of the payment service, as a pricing list would show it. No handler fills one yet; the
// field exists so that a page can list prices without a change to the record.
struct Price {
  std::string id;
  std::string nickname;
  int64_t unit_amount = 0;  // in the currency's smallest unit (cents)
  std::string currency;    // ISO 4217 code in lower case, e.g. "eur"
};

// One passkey as the account page lists it.
struct PasskeyRow {
  int32_t id = 0;
  std::string name;
  std::string created;    // readable, UTC
  std::string last_used;  // readable, UTC; empty when never used
};

struct TemplateData {
  // The signed-in account id; 0 for nobody.
  int32_t authenticated_user = 0;
  // The messages of a rejected form, keyed by the form field ("username", "password", "email")
  // or "generic" for a message about the whole form.
  std::map<std::string, std::string> form_errors;
  // The signed-in member's account; the zero Account when there is none. Its password hash is
  // never handed to a template.
  models::Account account;
  std::vector<Price> prices;
  // The payment service's customer session secret for the embedded pricing table.
  std::string client_secret;
  // No payment service is set up on this site: the subscription page says so.
  bool payments_off = false;
  bool active_subscription = false;

  // What was typed into each field of a rejected form, keyed by field name ("username",
  // "email", ...), shown as Form_<field>. Passwords are never put here.
  std::map<std::string, std::string> form;
  // The account page's form that was rejected: the id of its card ("card-password"), shown as
  // the section and value RejectedForm when a field of it has a message; empty otherwise.
  std::string RejectedForm;
  // The field the cursor is put in ("current_password"), shown as the section Focus_<field>.
  std::string Focus;
  // The one-time message of the page (after registering, signing out, a changed setting...);
  // empty when there is none.
  std::string flash;
  // The reset token of the password reset page's form.
  std::string token;
  // The member's subscription: its status ("active", "canceled", ... or empty when there is
  // none), plan name, renewal or end date (readable, UTC; empty when unknown or not applicable)
  // and whether it ends at the end of the period.
  std::string subscription_status;
  std::string plan;
  std::string renews_on;
  std::string ends_on;
  bool cancel_at_period_end = false;
  // A page's own heading, which then also makes its title, and its sentence (the error page
  // for each status); empty for the pages that have words of their own.
  std::string heading;
  std::string message;
  // The member's passkeys (account page), and whether they could be read; the passkey whose
  // form was rejected (its messages show at it), 0 for none.
  std::vector<PasskeyRow> passkeys;
  bool passkeys_listed = false;
  // The second sign-in step offers "Use a passkey".
  bool passkey_second_factor = false;
  int32_t passkey_error_id = 0;
  // The two-step sign-in card and pages (second_factor_data.h).
  SecondFactorPage second_factor;
  // What the pages say instead of offering payments that cannot work now ("Payments are not
  // available right now"); empty while they work.
  std::string payments_notice;
  // The subscription page's member has a subscription that has not ended: the page sends them
  // to the billing portal instead of offering another one.
  bool already_member = false;
  // The account page's list of where the member is signed in (shown when sign_ins_listed), and
  // the sign-in id of this browser, which the list marks.
  bool sign_ins_listed = false;
  std::vector<models::SignInRecord> sign_ins;
  std::string current_sign_in;
  // The names of pages beyond the ones above (the admin pages, the activity list), made as the
  // page is filled: each value shows as {{Name}} and, when not empty, as the section Name; each
  // list as the section Name, once per row, with that row's values. Names hold letters, digits
  // and _ only.
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<std::map<std::string, std::string>>> lists;
};

}  // namespace handlers
