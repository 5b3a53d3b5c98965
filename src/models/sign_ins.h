#pragma once
// Where members are signed in (the sign_ins table) and the browsers each account has signed in
// from (known_browsers). The sign-in check itself, which also keeps these rows, is
// UserModel::get_member; ended sign-ins are recorded in ended_sign_ins, which that check reads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "db/pool.h"
#include "mail/outbox.h"

namespace models {

// The most sign-ins an account's list shows (the most recently seen).
inline constexpr size_t kMaxListedSignIns = 50;
// The most browsers an account remembers; signing in from another forgets the least recent.
inline constexpr int kMaxKnownBrowsers = 50;
// How long a browser not seen stays known (as long as its cookie lives).
inline constexpr std::chrono::hours kKnownBrowserLifetime{400 * 24};
// The longest client address and browser description stored, in bytes.
inline constexpr size_t kMaxSignInAddress = 64;
inline constexpr size_t kMaxBrowserText = 64;

// One live sign-in of an account, as its list shows it.
struct SignInRecord {
  std::string id;
  std::chrono::system_clock::time_point created{};
  std::chrono::system_clock::time_point last_seen{};
  std::string address;
  std::string browser;
  bool second_factor = false;
};

// A sign-in to record.
struct NewSignIn {
  int32_t account_id = 0;
  std::string id;  // the cookie's sign-in id
  int32_t generation = 0;
  std::string address;  // cut to kMaxSignInAddress
  std::string browser;  // cut to kMaxBrowserText
  bool second_factor = false;
  // SHA-256 hex of the browser's device cookie value.
  std::string device_hash;
  // The notice of a sign-in from a browser the account has not signed in from before; queued
  // (once a minute at most) only when the account knew other browsers, so its first browser is
  // learned silently. Its recipient is ignored: the account's address is used.
  std::optional<mail::OutgoingMail> new_browser_notice;
};

struct SignIns {
  std::shared_ptr<db::Pool> pool;

  // Records s in one statement: its row, its browser as known to the account (with whether it
  // was new), the notice when it was new, and a bounded purge of rows past their time (rows of
  // this account from older session generations; sign-ins older than lifetime; browsers not
  // seen for kKnownBrowserLifetime). Gives whether the notice was queued. ErrUnavailable.
  base::Task<base::Result<bool>> record(NewSignIn s, std::chrono::seconds lifetime) const;

  // The account's live sign-ins of its session generation, most recently seen first, at most
  // kMaxListedSignIns.
  base::Task<base::Result<std::vector<SignInRecord>>> list(int32_t account_id, std::chrono::seconds lifetime) const;
  // list in two halves, for a batch of statements (db::Pool::query_pipelined).
  static db::Query list_query(int32_t account_id, std::chrono::seconds lifetime);
  static base::Result<std::vector<SignInRecord>> read_list(db::Rows& rows, int32_t account_id);

  // Ends sign-in id of the account (its cookies read as signed out from now on; the record is
  // kept until `until`). Gives false, changing nothing, when the account has no such live
  // sign-in (another account's, an ended or unknown one).
  base::Task<base::Result<bool>> end(int32_t account_id, std::string id, std::chrono::seconds until) const;
};

// text cut to at most max bytes, never inside a UTF-8 sequence.
std::string cut_text(std::string text, size_t max);

}  // namespace models
