// Where the member is signed in: the list on the account page, and ending one sign-in.

#include <algorithm>

#include "handlers/failure.h"
#include "handlers/flash.h"
#include "handlers/member_cache_read.h"
#include "handlers/pages.h"
#include "handlers/sign_in_list.h"
#include "handlers/validation.h"
#include "http/form.h"
#include "http/reply.h"

namespace handlers {
namespace {

// The longest sign-in id: a 62-bit number in decimal.
constexpr size_t kMaxSignInIdLength = 20;

bool sign_in_id_shaped(std::string_view id) {
  if (id.empty() || id.size() > kMaxSignInIdLength) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

base::Task<void> add_sign_in_list(const App& app, const SignedIn& who, TemplateData& data) {
  if (!app.sign_ins) co_return;
  fill_sign_in_list(co_await read_through(app.member_cache, who.id, app.sign_ins->list(who.id, app.session_lifetime)),
                    who, data);
}

void fill_sign_in_list(base::Result<std::vector<models::SignInRecord>> listed, const SignedIn& who, TemplateData& data) {
  if (listed.err) {
    // The rest of the page is worth showing: the card says the list could not be read.
    log_failure("Listing the sign-ins of account " + std::to_string(who.id), listed.err);
    return;
  }
  data.sign_ins_listed = true;
  data.sign_ins = std::move(listed.value);
  data.current_sign_in = who.sign_in;
  // This browser's first, the others as they were (most recently seen first).
  std::stable_partition(data.sign_ins.begin(), data.sign_ins.end(),
                        [&](const models::SignInRecord& s) { return s.id == who.sign_in; });
}

base::Task<void> account_sessions_end(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (r.method != "POST") co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  std::string id = form.get("id");
  if (!sign_in_id_shaped(id)) co_return redirect_with_flash(app, w, r, Flash::sign_in_gone, "/account");
  if (id == who.sign_in) {
    // This browser's own sign-in: signing out.
    if (base::Error ended = co_await app.users->end_sign_in(who.id, who.sign_in, app.session_lifetime))
      co_return answer_failure(w, "Ending a sign-in of account " + std::to_string(who.id), ended);
    if (base::Error saved = clear_sign_in(app, w, r))
      co_return answer_failure(w, "The session cookie could not be written at sign-out", saved);
    co_return redirect_with_flash(app, w, r, Flash::signed_out, "/");
  }
  if (!app.sign_ins) co_return redirect_with_flash(app, w, r, Flash::sign_in_gone, "/account");
  auto ended = co_await app.sign_ins->end(who.id, id, app.session_lifetime);
  if (ended.err) co_return answer_failure(w, "Ending a sign-in of account " + std::to_string(who.id), ended.err);
  redirect_with_flash(app, w, r, ended.value ? Flash::sign_in_ended : Flash::sign_in_gone, "/account");
}

}  // namespace handlers
