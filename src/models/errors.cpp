#include "models/errors.h"

namespace models {
const base::Error ErrNoRecord = base::Error::make("no matching record found");
const base::Error ErrInvalidCredentials = base::Error::make("invalid credentials");
const base::Error ErrDuplicateEmail = base::Error::make("duplicate email");
const base::Error ErrDuplicateUsername = base::Error::make("duplicate username");
}  // namespace models
