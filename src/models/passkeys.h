#pragma once
// The passkeys of accounts and the challenges of their ceremonies (tables passkeys and
// webauthn_challenges). Binary values (credential ids, keys, challenges) are bytes here and
// bytea in the database. Failures: ErrUnavailable with the database's text as cause, and the
// named errors each operation gives.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "db/pool.h"

namespace models {

// A credential id registered already (to this account or another).
extern const base::Error ErrDuplicatePasskey;

// How long an issued challenge may be answered.
inline constexpr std::chrono::minutes kChallengeLifetime{5};
inline constexpr size_t kChallengeBytes = 32;
// At most this many passkeys per account.
inline constexpr int32_t kMaxPasskeysPerAccount = 20;

// What a challenge was issued for.
enum class ChallengePurpose { register_passkey, sign_in, second_factor };

// One passkey as the account page lists it.
struct PasskeyListing {
  int32_t id = 0;
  std::string name;
  std::chrono::system_clock::time_point created{};
  std::chrono::system_clock::time_point last_used{};  // zero when never used
  std::string credential_id;
  std::vector<std::string> transports;
  bool backed_up = false;
};

// What a sign-in needs of a passkey.
struct PasskeyCredential {
  int32_t id = 0;
  int32_t account_id = 0;
  std::string public_key;  // COSE_Key bytes
  int64_t sign_count = 0;
};

// A passkey to store, as registration verified it.
struct NewPasskey {
  std::string credential_id;
  std::string public_key;
  int64_t alg = 0;
  int64_t sign_count = 0;
  std::string name;
  std::vector<std::string> transports;
  bool backup_eligible = false;
  bool backed_up = false;
};

// A passkey stored: its row, and whether it is the account's first second factor (no
// authenticator app and no other passkey before it), which then needs recovery codes.
struct AddedPasskey {
  int32_t id = 0;
  bool first_factor = false;
};

struct Passkeys {
  std::shared_ptr<db::Pool> pool;

  // Stores a new challenge (kChallengeBytes random bytes) for purpose and account (0 for none),
  // valid kChallengeLifetime, and gives its bytes; lapsed challenges are purged meanwhile.
  base::Task<base::Result<std::string>> issue_challenge(ChallengePurpose purpose, int32_t account_id) const;
  // Spends challenge: true when it was issued for purpose and account (0: none) and had not
  // lapsed or been spent. One statement deletes it, so of requests presenting it at once one
  // gets true.
  base::Task<base::Result<bool>> spend_challenge(std::string challenge, ChallengePurpose purpose,
                                                 int32_t account_id) const;

  // The account's passkeys, oldest first.
  base::Task<base::Result<std::vector<PasskeyListing>>> list(int32_t account_id) const;
  // list in two halves, for a batch of statements (db::Pool::query_pipelined): the statement,
  // and what its rows give.
  static db::Query list_query(int32_t account_id);
  static base::Result<std::vector<PasskeyListing>> read_list(db::Rows& rows);
  // Whether the account has a passkey (for the second-factor check).
  base::Task<base::Result<bool>> has_passkeys(int32_t account_id) const;
  // Stores p for the account. ErrDuplicatePasskey when its credential id is registered already;
  // ErrTooSoon when the account has kMaxPasskeysPerAccount passkeys. Gives the new row's id and
  // whether the account had no second factor before, decided in the statement that adds it.
  base::Task<base::Result<AddedPasskey>> add(int32_t account_id, NewPasskey p) const;
  // The passkey of a credential id; ErrNoRecord when none.
  base::Task<base::Result<PasskeyCredential>> find(std::string credential_id) const;
  // Records a sign-in with the passkey: the new counter, the time, the backup state. Only moves
  // the counter forward (a zero counter stays zero): false when another sign-in moved it past
  // sign_count meanwhile (nothing changes then).
  base::Task<base::Result<bool>> record_use(int32_t id, int64_t old_count, int64_t sign_count, bool backed_up) const;
  // Renames one of the account's passkeys; ErrNoRecord when it has no passkey id.
  base::Task<base::Error> rename(int32_t account_id, int32_t id, std::string name) const;
  // Removes one of the account's passkeys; ErrNoRecord when it has no passkey id. With no
  // second factor left (no other passkey, no authenticator app), the recovery codes go too.
  base::Task<base::Error> remove(int32_t account_id, int32_t id) const;
};

}  // namespace models
