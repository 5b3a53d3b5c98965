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

namespace models {

struct ThrottleKey {
  std::string kind;  // "name", "addr", "register" or "mail"
  std::string key;   // the user name, the address
  int32_t limit = 0;                 // attempts allowed within one window
  std::chrono::seconds window{900};  // how long a window lasts
};

struct Throttle {
  std::shared_ptr<db::Pool> DB;

  // Seconds until the first of keys that has used up its limit may try again; 0 when none has.
  // ErrUnavailable when the database cannot answer.
  base::Task<base::Result<int64_t>> Wait(std::vector<ThrottleKey> keys) const;
  // Counts one attempt for each key (at most two at once).
  base::Task<base::Error> Hit(std::vector<ThrottleKey> keys) const;
  // Forgets the count of one key (a successful sign-in clears its name's failures).
  base::Task<base::Error> Clear(std::string kind, std::string key) const;
};

// Minutes, rounded up, for "Try again in N minutes." (at least 1).
int64_t minutes_to_wait(int64_t seconds);

}  // namespace models
