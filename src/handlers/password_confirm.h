#pragma once
// The current password a settings form asks for before it changes anything.

#include <map>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "handlers/app.h"
#include "handlers/member_session.h"
#include "http/request.h"
#include "http/response.h"

namespace handlers {

// The messages of a current password that could not be confirmed ("current_password", or
// "generic" when too many passwords are being checked), or empty when it was. Fails (after
// answering) when the check could not be made.
base::Task<base::Result<std::map<std::string, std::string>>> confirm_password(const App& app, const SignedIn& who,
                                                                             http::Response& w, http::Request& r,
                                                                             const std::string& current);

}  // namespace handlers
