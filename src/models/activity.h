#pragma once
// The activity record: security events of accounts, appended as they happen, read back as an
// account's recent rows, and purged past their retention in bounded batches. Recording is never
// what a flow waits on to succeed: a row that cannot be written is logged by the caller.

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

// What happened. The names (activity_kind_name) are what the table stores.
enum class ActivityKind {
  sign_in_password,        // signed in with the password alone
  sign_in_second_factor,   // signed in with the password and a second factor
  sign_in_passkey,         // signed in with a passkey
  sign_in_failed,          // a wrong password for an existing account
  sign_in_limit_reached,   // sign-ins of the account were held back by the failure limit
  sign_out,
  sign_out_everywhere,
  password_changed,
  password_reset,
  email_change_requested,
  email_confirmed,         // an address (a new one or the first) confirmed through its link
  second_factor_on,
  second_factor_off,
  recovery_code_used,
  recovery_codes_renewed,
  passkey_added,
  passkey_removed,
  account_disabled,        // by an administrator (actor)
  account_enabled,         // by an administrator (actor)
  admin_granted,           // `members -admin grant`
  admin_revoked,           // `members -admin revoke`
  admin_sent_verification, // the administrator actions on a member (actor)
  admin_sent_password_reset,
  admin_ended_sign_ins,
  admin_removed_second_factors,
  admin_deleted_account,
  account_deleted,         // written by the database as the row goes, without personal data
};

// The stored name of kind ("sign_in_password").
std::string_view activity_kind_name(ActivityKind kind);
// What a page says of a stored kind ("Signed in with password"); the name itself when unknown.
std::string activity_kind_text(std::string_view name);

// The most rows past their retention one appended row purges.
inline constexpr int kActivityPurgeBatch = 100;

// One event to record. account_id 0: none (an admin action on an account deleted meanwhile);
// an event of neither an account nor an actor is not recorded.
struct ActivityEvent {
  int32_t account_id = 0;
  ActivityKind kind = ActivityKind::sign_in_password;
  std::string client_address;  // cut to 64 bytes
  std::string browser;         // handlers::browser_name's
  int32_t actor_id = 0;        // the administrator acting; 0 for the member or nobody
  // A JSON object with a few facts of the event ("{}" when empty); longer than 1000 bytes: "{}".
  std::string detail = "{}";
};

// One recorded row as pages show it.
struct ActivityRow {
  std::chrono::system_clock::time_point at{};
  std::string kind;
  std::string client_address;
  std::string browser;
  std::string actor;   // the acting administrator's user name; empty for none (or deleted)
  std::string detail;  // the JSON object
};

struct Activity {
  std::shared_ptr<db::Pool> pool;
  // ACTIVITY_RETENTION: rows older than this are purged, kActivityPurgeBatch at a time, by each
  // statement that appends a row.
  std::chrono::seconds retention{180 * 24 * 3600};

  // Appends event.
  base::Task<base::Error> record(ActivityEvent event) const;
  // Appends event for the account whose address is email (nothing for an unknown address).
  base::Task<base::Error> record_by_email(std::string email, ActivityEvent event) const;
  // The statement record() runs, for no account: it appends nothing, at the same cost, so that
  // what is done for an account that does not exist takes as long as for one that does.
  base::Task<base::Error> record_for_nobody(ActivityEvent event) const;
  // The account's latest rows, newest first, at most limit (1..200).
  base::Task<base::Result<std::vector<ActivityRow>>> recent(int32_t account_id, int limit) const;
  // recent in two halves, for a batch of statements (db::Pool::query_pipelined).
  static db::Query recent_query(int32_t account_id, int limit);
  static base::Result<std::vector<ActivityRow>> read_recent(db::Rows& rows, int32_t account_id);
};

}  // namespace models
