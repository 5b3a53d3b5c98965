#pragma once
// Attempts counted in the database per kind and key (failed sign-ins per user name and per client
// address, registrations and mails per address), so that every server process on one database
// sees the same counts. A key's window opens with its first attempt and lasts a fixed time;
// once it has passed the key starts again from nothing, so no key is held back longer than that.
// Counts whose window has passed are purged as new ones are written.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "db/pool.h"
#include "models/account.h"

namespace models {

struct ThrottleKey {
  std::string kind;  // "name", "addr", "register", "mail" or "recipient"
  std::string key;   // folded as the lookup folds it (see Throttle::take_sign_in, http::client_address)
  int32_t limit = 0;                 // attempts allowed within one window
  std::chrono::seconds window{900};  // how long a window lasts
};

struct Throttle {
  std::shared_ptr<db::Pool> pool;

  // Seconds until the first of keys that has used up its limit may try again; 0 when none has.
  // ErrUnavailable when the database cannot answer.
  base::Task<base::Result<int64_t>> wait(std::vector<ThrottleKey> keys) const;
  // Counts one attempt for each key (at most two at once).
  base::Task<base::Error> hit(std::vector<ThrottleKey> keys) const;
  // Forgets the count of one key (a successful sign-in clears its name's failures).
  base::Task<base::Error> clear(std::string kind, std::string key) const;

  // Counts one attempt for each key (at most two, of different kinds) in one statement, before
  // the work it guards, and gives 0 when every new count is within its key's limit, else the
  // seconds until the first window over its limit ends (at least 1). Requests racing each other
  // are ordered by the row lock of the upsert, so at most the limit pass however they arrive.
  base::Task<base::Result<int64_t>> take(std::vector<ThrottleKey> keys) const;

  // What take_sign_in counted: the wait as for take, and the key it counted the name under.
  struct SignInTry {
    int64_t wait = 0;
    int64_t address_wait = 0;  // the part of wait that the address's own count asks for
    std::string name_key;
    // The name's failures within its window, this attempt included when it was counted.
    int32_t name_hits = 0;
    // The account the name finds, read by the same statement (found false for an unknown name).
    SignInCandidate account;
  };
  // take for a sign-in of folded_name (models::fold_username) from address: the name counts
  // under the account it finds ("account:<id>"), else under the folded name ("name:<folded>"),
  // so every spelling of one account shares one count and unknown names cost the same. An
  // attempt that finds either count at its limit already is refused without counting either.
  base::Task<base::Result<SignInTry>> take_sign_in(std::string folded_name, int32_t name_limit, std::string address,
                                                 int32_t address_limit, std::chrono::seconds window) const;

  // After a sign-in that succeeded: forgets the name's failures and gives the address back the
  // attempt it took.
  base::Task<base::Error> signed_in(std::string name_key, std::string address) const;
  // Gives back the attempts of keys that take counted for work that could not be done (the
  // database or the work pool that hashes passwords was busy): not the visitor's doing.
  base::Task<base::Error> release(std::vector<ThrottleKey> keys) const;
};

// Minutes, rounded up, for "Try again in N minutes." (at least 1).
int64_t minutes_to_wait(int64_t seconds);

}  // namespace models
