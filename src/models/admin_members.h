#pragma once
// What the admin area reads and changes of members: who may open it, the members list (search,
// filter by subscription state, newest or oldest first, paged by keyset), one member's page, and
// disabling an account.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "db/pool.h"

namespace models {

// Rows on one page of the members list.
inline constexpr int kMembersPerPage = 50;

// The subscription states the list filters by: "none" (never subscribed) and the payment
// service's states.
bool is_subscription_filter(std::string_view state);

struct MembersQuery {
  std::string search;         // part of a user name, a name or an address; any case; "" for all
  std::string state;          // is_subscription_filter's, or "" for any
  bool oldest_first = false;  // join date ascending rather than descending
  // Where the page starts: after the row with this join time (microseconds since 1970) and id;
  // after_id 0 for the first page.
  int64_t after_created = 0;
  int32_t after_id = 0;
};

struct MemberListRow {
  int32_t id = 0;
  std::string username, firstname, lastname, email;
  std::chrono::system_clock::time_point created{};
  int64_t created_micros = 0;  // the keyset of the row
  bool disabled = false;
  bool is_admin = false;
  std::string subscription_status;  // the latest subscription's, or ""
};

struct MembersPage {
  std::vector<MemberListRow> rows;  // at most kMembersPerPage
  bool more = false;                // a next page exists (starting after the last row)
};

// One member as the admin page shows them.
struct MemberDetail {
  int32_t id = 0;
  std::string username, firstname, lastname, email, pending_email, stripe_id;
  bool email_verified = false;
  std::chrono::system_clock::time_point created{};
  bool is_admin = false;
  bool disabled = false;
  std::chrono::system_clock::time_point disabled_at{};
  bool second_factor = false;
  int32_t passkeys = 0;
  // The latest subscription (an active one first); status "" when there is none.
  std::string subscription_status, plan;
  std::chrono::system_clock::time_point current_period_end{};
  bool cancel_at_period_end = false;
};

struct AdminMembers {
  std::shared_ptr<db::Pool> pool;

  // Whether the account may open the admin area: it is an administrator, and (has_second_factor)
  // has a second factor on. ErrNoRecord for a missing account.
  struct Gate {
    bool is_admin = false;
    bool second_factor = false;
  };
  base::Task<base::Result<Gate>> gate(int32_t account_id) const;

  base::Task<base::Result<MembersPage>> list(MembersQuery query) const;
  // ErrNoRecord for a missing account.
  base::Task<base::Result<MemberDetail>> detail(int32_t account_id) const;
  // Disables the account and ends its sessions, or enables it. Gives whether it changed (false:
  // it was so already). ErrNoRecord for a missing account.
  base::Task<base::Result<bool>> set_disabled(int32_t account_id, bool disabled) const;
};

}  // namespace models
