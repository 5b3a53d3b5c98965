/*
 * Builds a member's view from authenticated_user, their account and active-subscription flag, then
 * copies it into the page data's AuthenticatedUser, Account and ActiveSubscription.
 */
#include "handlers/member_view.h"

#include "handlers/authenticated_user.h"

namespace handlers {

MemberView member_view(const App& app, http::Response& w, http::Request& r) {
  MemberView view;
  view.id = authenticated_user(app, w, r);
  // Taking .value drops the lookup's error, which leaves the zero Account; the lookup runs even
  // for id 0.
  view.account = app.users->GetAccount(view.id).value;
  view.active_subscription = app.subscriptions->HasActiveSubscription(view.id);
  return view;
}

templatedata member_page_data(MemberView view) {
  templatedata data;
  data.AuthenticatedUser = view.id;
  data.Account = std::move(view.account);
  data.ActiveSubscription = view.active_subscription;
  return data;
}

}  // namespace handlers
