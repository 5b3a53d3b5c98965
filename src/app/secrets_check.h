#pragma once
// The start-up question SECRETS_KEY depends on: does any account have a second factor?

#include <string>

#include "base/error.h"

namespace app {

// Whether any account of the database at url has a second factor, asked once over a connection
// of its own. False with no error when url is empty or the schema has no such table yet.
base::Result<bool> second_factors_in_use(const std::string& url);

}  // namespace app
