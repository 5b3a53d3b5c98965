/*
 * Defines the stores' named errors, each made once with its fixed message. Stores return them
 * either as they are or with a cause attached through because(), as hash_on_pool does with
 * ErrHashFailed.
 */
#include "models/errors.h"

namespace models {
const base::Error ErrNoRecord = base::Error::make("no matching record found");
const base::Error ErrInvalidCredentials = base::Error::make("invalid credentials");
const base::Error ErrDuplicateEmail = base::Error::make("duplicate email");
const base::Error ErrDuplicateUsername = base::Error::make("duplicate username");
const base::Error ErrSessionEnded = base::Error::make("the session has ended");
const base::Error ErrUnavailable = base::Error::make("the database could not answer");
const base::Error ErrPaymentFailed = base::Error::make("the payment service could not complete the call");
const base::Error ErrHashFailed = base::Error::make("the password could not be hashed");
// hash_on_pool and verify_on_pool give ErrBusy when the work pool answers ErrPoolBusy; any other
// pool failure becomes ErrHashFailed.
const base::Error ErrBusy = base::Error::make("too many password checks are waiting");
const base::Error ErrTooSoon = base::Error::make("a mail of this kind went out less than a minute ago");
const base::Error ErrAccountDisabled = base::Error::make("the account is disabled");
}  // namespace models
