#pragma once
// "Download your data" on the account page.

#include "base/task.h"
#include "handlers/app.h"
#include "handlers/member_session.h"
#include "http/request.h"
#include "http/response.h"

namespace handlers {

// "/account/export": POST (current_password) answers the member's data as a JSON file to save
// (models::MemberExport's document). A password that is not the member's shows the account
// page with the message at the form, and no file.
base::Task<void> account_export(const App& app, const SignedIn& who, http::Response& w, http::Request& r);

}  // namespace handlers
