/*
 * Turns a request's session cookie into the id of an account whose row still exists. It reads the
 * session, checks the id with the user store, and resets a stale id to 0.
 */
#include "handlers/authenticated_user.h"

#include "base/log.h"

namespace handlers {

int32_t authenticated_user(const App& app, http::Response& w, http::Request& r) {
  auto [session, err] = app.store->get_session(r, "id");
  if (err) {
    base::log::line(err.text());
    return 0;
  }
  auto it = session->values.find("id");
  // A missing id, or a value not marked as an account id, means nobody and asks no database.
  if (it == session->values.end() || !it->second.is_account_id()) return 0;

  int32_t id = static_cast<int32_t>(it->second.number);
  auto exists = app.users->ExistsAccount(id);
  if (exists.err) return 0;  // logged by the store; keep the member's cookie
  if (exists.value) return id;

  auto [same, ignored] = app.store->get_session(r, "id");
  same->values["id"] = session::SessionValue::plain(0);
  (void)app.store->save_session(r, w, *same);
  return 0;
}

}  // namespace handlers
