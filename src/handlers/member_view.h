#pragma once
// The signed-in member as the home and sign-out pages show them.

#include <cstdint>

#include "handlers/app.h"
#include "handlers/templatedata.h"
#include "http/request.h"
#include "http/response.h"
#include "models/account.h"

namespace handlers {

struct MemberView {
  int32_t id = 0;            // 0 for nobody
  models::Account account;   // the zero Account when there is none or it cannot be read
  bool active_subscription = false;
};

// authenticated_user, then the account (its error ignored) and whether it has an active
// subscription.
MemberView member_view(const App& app, http::Response& w, http::Request& r);

// The page data of a member view: AuthenticatedUser, Account and ActiveSubscription.
templatedata member_page_data(MemberView view);

}  // namespace handlers
