#pragma once
// The account page as every answer shows it: GET "/account", and each of its forms shown again
// with its messages. Every card is filled the same way whatever shows the page.

#include "base/task.h"
#include "handlers/app.h"
#include "handlers/member_session.h"
#include "handlers/template_data.h"
#include "http/response.h"

namespace handlers {

// How many rows of the member's activity the page lists.
inline constexpr int kAccountPageActivity = 20;

// Fills the cards that read the database (two-step sign-in, passkeys, where the member is
// signed in, recent activity) and the payments notice unless data has one, then writes the page
// with the status set before (set_page_status). A card that cannot be read is logged and left
// out; the page is still shown.
base::Task<void> render_account_page(const App& app, const SignedIn& who, http::Response& w, TemplateData data);

}  // namespace handlers
