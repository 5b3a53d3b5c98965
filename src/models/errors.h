#pragma once
// The named errors of the stores. Handlers compare against these and never see the database's
// or the payment service's own errors: those travel as the cause (Error::because) for the log.

#include "base/error.h"

namespace models {
extern const base::Error ErrNoRecord;            // "no matching record found"
extern const base::Error ErrInvalidCredentials;  // "invalid credentials"
extern const base::Error ErrDuplicateEmail;      // "duplicate email"
extern const base::Error ErrDuplicateUsername;   // "duplicate username"
// A session cookie whose sign-in was ended (signed out, or every session of the account ended).
extern const base::Error ErrSessionEnded;        // "the session has ended"
// The database could not answer (down, timed out, broken connection, a statement it refused).
extern const base::Error ErrUnavailable;         // "the database could not answer"
// The payment service refused or could not answer a call the operation depends on.
extern const base::Error ErrPaymentFailed;       // "the payment service could not complete the call"
// The password could not be hashed (no random bytes, no memory).
extern const base::Error ErrHashFailed;          // "the password could not be hashed"
// Too many password hashes wait already (the whole server, or this connection): try later.
extern const base::Error ErrBusy;                // "too many password checks are waiting"
// A mail of the kind asked for went to the account within the last minute; nothing was sent.
extern const base::Error ErrTooSoon;             // "a mail of this kind went out less than a minute ago"
// The account was disabled by an administrator: it cannot sign in.
extern const base::Error ErrAccountDisabled;     // "the account is disabled"
}  // namespace models
