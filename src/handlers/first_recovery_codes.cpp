// The first recovery codes of an account whose first second factor is a passkey. Adding a
// passkey is a JSON post from the site's script, which cannot answer with a page; when that
// passkey was the account's first second factor, its answer sends the browser here, and this
// page makes the codes and shows them once, as turning on an authenticator app does.

#include "base/log.h"
#include "handlers/failure.h"
#include "handlers/second_factor_pages.h"
#include "http/reply.h"
#include "second_factor/recovery_codes.h"

namespace handlers {

base::Task<void> first_recovery_codes(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  if (!app.second_factors) co_return http::not_found_reply(w);
  // The codes are made by a GET: only one the member's own browser started from this site (or
  // by hand) makes them, so that another site's link cannot spend the one showing of the set.
  // HEAD shows nothing, so it makes nothing.
  const std::string_view fetched_from = r.headers.value("Sec-Fetch-Site");
  const bool own = fetched_from.empty() || fetched_from == "same-origin" || fetched_from == "none";
  if (r.method != "GET" || !own) co_return http::redirect_reply(w, r, "/account", 303);
  std::vector<std::string> codes = second_factor::new_recovery_codes();
  if (codes.empty()) co_return answer_failure(w, "Making recovery codes", base::Error::make("no random bytes"));
  auto made = co_await app.second_factors->make_first_recovery_codes(who.id, codes);
  if (made.err)
    co_return answer_failure(w, "Storing the first recovery codes of account " + std::to_string(who.id), made.err);
  if (app.member_cache) app.member_cache->forget(who.id);  // a GET that changes the account
  // No second factor, or codes made already (shown once, in another tab or earlier).
  if (!made.value) co_return http::redirect_reply(w, r, "/account", 303);
  base::log::print("Account ", who.id, " got its first recovery codes");
  render_recovery_codes(who, w, std::move(codes));
}

}  // namespace handlers
