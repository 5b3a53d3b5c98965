// The member's account page and the deletion of the account.

#include "base/log.h"
#include "handlers/authenticated_user.h"
#include "handlers/pages.h"
#include "handlers/render.h"
#include "http/reply.h"

namespace handlers {

void account(const App& app, http::Response& w, http::Request& r) {
  int32_t id = authenticated_user(app, w, r);
  models::Account record = app.users->GetAccount(id).value;
  PageSet page;
  if (!parse_or_fail(w, "account.html", page)) return;
  if (r.method != "GET") return;
  templatedata data;
  data.AuthenticatedUser = id;
  data.Account = std::move(record);
  execute_or_fail(w, page, data);
}

void deleteaccount(const App& app, http::Response& w, http::Request& r) {
  int32_t id = authenticated_user(app, w, r);
  if (r.method != "POST") return;
  base::log::print("Deleting account with id ", id);
  (void)app.users->Delete(id);

  auto [session, ignored] = app.store->get_session(r, "id");
  session->values["id"] = session::SessionValue::plain(0);
  (void)app.store->save_session(r, w, *session);
  http::redirect_reply(w, r, "/", 303);
}

}  // namespace handlers
