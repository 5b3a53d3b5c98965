#pragma once
// The account store: the server's only access to the accounts table. Every operation waits
// without holding a thread; failures are the named errors of models/errors.h, with the
// database's or the payment service's own message as their cause. The store logs only what it
// handles itself (a customer that could not be created for an account that was).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task.h"
#include "db/pool.h"
#include "models/account.h"
#include "models/tokens.h"
#include "password/argon2id.h"
#include "payment/client.h"
#include "work/pool.h"

namespace models {

struct UserModel {
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<const payment::Client> payments;  // creates and deletes the customer
  work::Pool* hashes = nullptr;               // computes every Argon2id hash
  // A hash made at start-up: an unknown user name is verified against it, so that it costs as
  // much time as a wrong password and names cannot be told apart by timing.
  std::string dummy_hash;
  // The parameters of new hashes (tests set impossible ones to make hashing fail).
  password::HashParameters hash_parameters = password::default_hash_parameters();

  // Hashes the password, inserts the row, creates the customer and stores its id. username
  // should be in NFC (see normalize_username); its fold is stored beside it. A taken user name
  // (also one that folds to a taken one) or e-mail address gives ErrDuplicateUsername /
  // ErrDuplicateEmail; a password that cannot be hashed ErrHashFailed (or ErrBusy) and no row.
  // With verify, and an address, the address's verification token and mail are written in the
  // same statement as the row. Once the row is in, the result is its id: a customer that cannot
  // be created or stored is logged and the account goes without one.
  base::Task<base::Result<int32_t>> insert(std::string_view username, std::string_view password,
                                           std::string_view firstname, std::string_view lastname,
                                           std::string_view email,
                                           std::optional<TokenMail> verify = std::nullopt) const;
  // Whether password is the account's password (one verification). ErrNoRecord for a missing
  // account, ErrBusy when too many verifications wait, ErrUnavailable.
  base::Task<base::Result<bool>> check_password(int32_t id, std::string_view password) const;
  // Hashes password and stores it, ending every session of the account (a new generation,
  // which is given). ErrHashFailed / ErrBusy, ErrNoRecord, ErrUnavailable.
  base::Task<base::Result<int32_t>> set_password(int32_t id, std::string_view password) const;
  // Stores the member's names. ErrNoRecord, ErrUnavailable.
  base::Task<base::Error> update_profile(int32_t id, std::string_view firstname, std::string_view lastname) const;
  // Deletes the customer at the payment service (when there is one), then the row. When the
  // service refuses, the row stays and the result is ErrPaymentFailed; when the database fails,
  // ErrUnavailable (the cause names the account and the customer).
  base::Task<base::Error> delete_account(int32_t id) const;
  // ErrNoRecord for id 0 (no statement) and for a missing row.
  base::Task<base::Result<Account>> get_account(int32_t id) const;
  // The account of a session cookie with whether it has an active subscription, in one
  // statement that also checks the session: ErrSessionEnded when the cookie's generation is not
  // the account's current one or its sign-in id was ended, or the account is disabled.
  // ErrNoRecord as get_account. The same statement keeps the sign-in's row of the list
  // (models/sign_ins.h): its last seen time, or a new row from address and browser (cut to their
  // limits by the caller) when it has none.
  base::Task<base::Result<Member>> get_member(int32_t id, int64_t generation, std::string_view sign_in,
                                              std::string_view address = {}, std::string_view browser = {}) const;
  // Checks password against candidate, the account that username found (Throttle::take_sign_in
  // reads it with the attempt's count): the account (id and session generation), or
  // ErrInvalidCredentials for an unknown user name or a wrong password (both cost one
  // verification), ErrAccountDisabled for the right password of a disabled account, ErrBusy
  // when too many verifications wait.
  base::Task<base::Result<Account>> authenticate(const SignInCandidate& candidate, std::string_view username,
                                                 std::string_view password) const;
  // Ends one sign-in: its cookies read as signed out from now on, and its row of the list goes.
  // The record is kept until
  // `until`, when the cookie would have expired anyway; records past theirs are purged.
  base::Task<base::Error> end_sign_in(int32_t id, std::string_view sign_in,
                                    std::chrono::seconds until) const;
  // Ends every session of the account (a new generation); gives the new generation.
  base::Task<base::Result<int32_t>> end_all_sessions(int32_t id) const;
  // Stores stripe_id as the account's customer id unless it already has one; gives the id the
  // account holds afterwards (another one when a concurrent request stored its own first).
  base::Task<base::Result<std::string>> claim_stripe_id(int32_t id, std::string_view stripe_id) const;

  // Whether the payment service is set up (a secret key is configured).
  bool payments_on() const { return payments && payments->configured(); }
};

// The named error for a failed statement: ErrUnavailable with the database's text as cause.
base::Error unavailable(const base::Error& db_error, std::string_view doing);

}  // namespace models
