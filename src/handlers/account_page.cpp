#include "handlers/account_page.h"

#include <string>

#include "handlers/activity_record.h"
#include "handlers/failure.h"
#include "handlers/member_cache_read.h"
#include "handlers/payments_state.h"
#include "handlers/render.h"
#include "handlers/second_factor_pages.h"
#include "handlers/sign_in_list.h"

namespace handlers {
namespace {

std::string readable(std::chrono::system_clock::time_point t) { return utc_text(t, "%Y-%m-%d %H:%M UTC"); }

base::Task<void> add_passkeys(const App& app, int32_t account_id, TemplateData& data) {
  if (!app.passkeys) co_return;
  auto listed = co_await read_through(app.member_cache, account_id, app.passkeys->list(account_id));
  if (listed.err) {
    // The rest of the page is still worth showing; the card says the list could not be read.
    log_failure("Listing the passkeys of account " + std::to_string(account_id), listed.err);
    co_return;
  }
  data.passkeys_listed = true;
  for (const models::PasskeyListing& p : listed.value)
    data.passkeys.push_back(PasskeyRow{p.id, p.name, readable(p.created), readable(p.last_used)});
}

}  // namespace

base::Task<void> render_account_page(const App& app, const SignedIn& who, http::Response& w, TemplateData data) {
  PageSet page;
  if (!parse_or_fail(w, "account.html", page)) co_return;
  if (data.payments_notice.empty()) data.payments_notice = payments_notice(app);
  co_await add_second_factor_card(app, who.id, data);
  co_await add_passkeys(app, who.id, data);
  co_await add_sign_in_list(app, who, data);
  co_await add_recent_activity(app, who.id, kAccountPageActivity, data);
  execute_or_fail(w, page, data);
}

}  // namespace handlers
