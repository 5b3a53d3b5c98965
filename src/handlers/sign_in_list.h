#pragma once
// Where the member is signed in, on the account page.

#include "base/task.h"
#include "handlers/app.h"
#include "handlers/member_session.h"
#include "handlers/template_data.h"

namespace handlers {

// Puts the member's live sign-ins (this browser's first, then the most recently seen first; at
// most models::kMaxListedSignIns) into data, with this browser's marked. When they cannot be read the failure is logged and the
// page goes without the list.
base::Task<void> add_sign_in_list(const App& app, const SignedIn& who, TemplateData& data);
// The card from a list read already (a failed read is logged and leaves the card out).
void fill_sign_in_list(base::Result<std::vector<models::SignInRecord>> listed, const SignedIn& who, TemplateData& data);

}  // namespace handlers
