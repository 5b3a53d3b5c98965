#pragma once
// One-use links mailed to members: password reset and address verification. A token is 32
// random bytes from the OS, sent as 43 base64url characters; the database keeps only its
// SHA-256 (hex), so the table alone opens nothing. Each operation writes the token and its mail
// in one statement, so a mail exists exactly when its token does. At most one mail of each kind
// goes to an account per minute; a request inside that minute sends nothing and leaves the link
// already mailed valid.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task.h"
#include "db/pool.h"
#include "mail/outbox.h"

namespace models {

// How long a link is valid.
inline constexpr std::chrono::minutes kResetTokenLifetime{60};
inline constexpr std::chrono::hours kVerifyTokenLifetime{24};
// The shortest time between two mails of one kind to one account.
inline constexpr std::chrono::seconds kMailInterval{60};

// A fresh token: what goes into the link, and what the database keeps.
struct NewToken {
  std::string token;  // 43 base64url characters
  std::string hash;   // token_hash(token)
};

// A fresh token, or an error when the OS gives no random bytes.
base::Result<NewToken> new_token();

// The stored form of token: its SHA-256 as 64 lowercase hex digits.
std::string token_hash(std::string_view token);

// Whether text has the shape of a token (43 base64url characters). Anything else is unknown
// without asking the database.
bool token_shaped(std::string_view text);

// A token's hash and the mail carrying its link, written together.
struct TokenMail {
  std::string token_hash;
  mail::OutgoingMail mail;
};

// Every operation that queues mail first checks it (mail::check) and gives that error, with
// nothing stored, for a mail that could not be delivered.
struct Tokens {
  std::shared_ptr<db::Pool> pool;

  // For the account whose address is email: replaces its unused reset tokens by t's (valid
  // kResetTokenLifetime) and queues t's mail, unless a reset mail went to it within
  // kMailInterval. Gives whether a mail was queued: false for an unknown address too.
  // ErrUnavailable when the database cannot answer.
  base::Task<base::Result<bool>> request_reset(std::string email, TokenMail t) const;

  // Whether token_hash names a reset token that is unused and unexpired.
  base::Task<base::Result<bool>> reset_token_live(std::string token_hash) const;

  // Spends the reset token, stores password_hash and ends every session of its account (a new
  // generation), in one statement. ErrNoRecord when the token is unknown, used or expired; then
  // nothing changes. Gives the account id.
  base::Task<base::Result<int32_t>> reset_password(std::string token_hash, std::string password_hash) const;

  // Queues a verification link for the address the account waits to have verified (its
  // pending address, else its address when not verified yet), unless one went out within
  // kMailInterval. t.mail.recipient must be that address. Gives whether a mail was queued;
  // false too when there is nothing to verify.
  base::Task<base::Result<bool>> send_verification(int32_t id, TokenMail t) const;

  // Stores new_email as the account's pending address and queues its verification link (valid
  // kVerifyTokenLifetime) and, when notice's recipient is not empty, the notice to the old
  // address; all in one statement. ErrDuplicateEmail when another account uses the address,
  // ErrTooSoon when a verification mail went to the account within kMailInterval.
  base::Task<base::Error> change_email(int32_t id, std::string new_email, TokenMail t,
                                      mail::OutgoingMail notice) const;

  // Spends a verification token and makes its address the account's verified address. Gives the
  // address. ErrNoRecord when the token is unknown, used, expired, or names an address the
  // account no longer has or waits for (nothing changes then); ErrDuplicateEmail when another
  // account took the address meanwhile (the token stays unused).
  base::Task<base::Result<std::string>> verify(std::string token_hash) const;
};

}  // namespace models
