/*
 * Serves the account data download. The handler reads the posted form, confirms the member's
 * current password, fetches the export document and sends it as a JSON attachment. When the
 * password check or the export fails, show_refused renders the account page again. It points the
 * page at the export card and its password field and shows the messages there. When no export
 * store is set up, every request is answered with 404.
 */
#include "handlers/account_export.h"

#include <chrono>
#include <map>
#include <string>

#include "handlers/account_page.h"
#include "handlers/activity_record.h"
#include "handlers/failure.h"
#include "handlers/field_message.h"
#include "handlers/passkey_pages.h"
#include "handlers/password_confirm.h"
#include "handlers/payments_state.h"
#include "handlers/render.h"
#include "handlers/second_factor_pages.h"
#include "handlers/sign_in_list.h"
#include "handlers/validation.h"
#include "http/form.h"
#include "http/reply.h"

namespace handlers {
namespace {

constexpr const char* kCard = "card-data";
constexpr const char* kPasswordField = "export_current_password";
constexpr const char* kTryAgain = "Your data could not be read right now. Please try again in a moment.";

// The whole account page again, as GET shows it, with the form's messages.
base::Task<void> show_refused(const App& app, const SignedIn& who, http::Response& w,
                              std::map<std::string, std::string> errors, int status) {
  TemplateData data = member_page_data(who);
  // RejectedForm and Focus point the template at the export card and its password field.
  data.RejectedForm = kCard;
  data.Focus = kPasswordField;
  data.form_errors = std::move(errors);
  set_page_status(w, status);
  co_await render_account_page(app, who, w, std::move(data));
}

// "members-data-2026-12-16.json": the day it was made, so that files kept side by side sort.
std::string file_name() {
  return "members-data-" + utc_text(std::chrono::system_clock::now(), "%Y-%m-%d") + ".json";
}

}  // namespace

base::Task<void> account_export(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  // This check comes before the method check, so even a GET gets 404 when export is not set up.
  if (!app.member_export) co_return http::not_found_reply(w);
  if (r.method != "POST") co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  auto confirmed = co_await confirm_password(app, who, w, r, form.body_get("current_password"));
  // On err this handler writes nothing more.
  if (confirmed.err) co_return;
  if (!confirmed.value.empty()) {
    // A "generic" message means the check itself could not be made, so the page gets 503. A wrong
    // password alone keeps 200.
    const int status = confirmed.value.contains("generic") ? 503 : 200;
    // This form's own password field shows the message, not the password form's.
    if (auto wrong = confirmed.value.extract("current_password")) confirmed.value[kPasswordField] = std::move(wrong.mapped());
    co_return co_await show_refused(app, who, w, std::move(confirmed.value), status);
  }
  auto document = co_await app.member_export->document(who.id);
  if (document.err) {
    log_failure("Exporting the data of account " + std::to_string(who.id), document.err);
    // The password was already confirmed here, so only the generic retry message is shown.
    co_return co_await show_refused(app, who, w, field_message("generic", kTryAgain), 503);
  }
  w.headers.set("Content-Type", "application/json");
  w.headers.set("Content-Disposition", "attachment; filename=\"" + file_name() + "\"");
  // no-store keeps caches from holding the personal document.
  w.headers.set("Cache-Control", "no-store");
  w.write_header(200);
  w.write(document.value);
}

}  // namespace handlers
