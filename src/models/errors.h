#pragma once
#include "base/error.h"

namespace models {
extern const base::Error ErrNoRecord;           // "no matching record found"
extern const base::Error ErrInvalidCredentials;  // "invalid credentials"
extern const base::Error ErrDuplicateEmail;      // "duplicate email"
extern const base::Error ErrDuplicateUsername;   // "duplicate username"
}  // namespace models
