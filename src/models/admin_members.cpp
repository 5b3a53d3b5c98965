/*
 * Serves the administrator pages for members: whether an account is an administrator and has a
 * second factor, a filtered list paged by key, one member's details, and disabling or enabling an
 * account. Each call runs one statement. A missing account maps to ErrNoRecord, and any other
 * database failure maps to unavailable. The list and the details read the subscription through the
 * same subquery, which takes an active, trialing or past-due one first and otherwise the one with
 * the highest id. List rows carry created_micros and id, and a query given after_created and
 * after_id continues after that pair.
 */
#include "models/admin_members.h"

#include <array>
#include <string_view>

#include "models/errors.h"
#include "models/second_factors.h"
#include "models/user_model.h"

namespace models {
namespace {

// "none" stands for no subscription at all; the rest are matched against the status column.
constexpr std::array<std::string_view, 9> kFilters = {"none",   "incomplete", "incomplete_expired",
                                                      "trialing", "active",   "past_due",
                                                      "canceled", "unpaid",   "paused"};

// search as a LIKE pattern matching it anywhere, lower-cased, its own % _ and \ taken literally.
std::string contains_pattern(std::string_view search) {
  std::string out = "%";
  // Backslash is the default LIKE escape, so "50%_off" becomes "%50\%\_off%" and its % and _ match
  // only themselves.
  for (char c : search) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// The latest subscription of account a: an active one first.
constexpr const char* kLatestSubscription =
    "SELECT status, plan, current_period_end, cancel_at_period_end FROM subscriptions "
    "WHERE account_id = a.id ORDER BY status IN ('active', 'trialing', 'past_due') DESC, id DESC LIMIT 1";

}  // namespace

bool is_subscription_filter(std::string_view state) {
  for (std::string_view f : kFilters)
    if (f == state) return true;
  return false;
}

base::Task<base::Result<AdminMembers::Gate>> AdminMembers::gate(int32_t account_id) const {
  using Out = base::Result<Gate>;
  Gate g;
  std::vector<db::Param> params{account_id};
  // has_second_factor_sql supplies the second column, built over the same $1.
  const std::string sql = "SELECT is_admin, " + has_second_factor_sql("$1") + " FROM accounts WHERE id = $1";
  base::Error err = (co_await pool->query_row(sql, std::move(params))).scan(g.is_admin, g.second_factor);
  // No row means no such account, and this is checked before the general error.
  if (err == db::ErrNoRows) co_return Out{{}, ErrNoRecord};
  if (err) co_return Out{{}, unavailable(err, "reading whether account " + std::to_string(account_id) + " is an administrator")};
  co_return Out{g, {}};
}

base::Task<base::Result<MembersPage>> AdminMembers::list(MembersQuery q) const {
  using Out = base::Result<MembersPage>;
  // Owned here: the parameters view these.
  std::string pattern = contains_pattern(q.search);
  std::vector<db::Param> params;
  std::string where = "true";
  // Returns the placeholder of the parameter pushed last, so it must be called right after each
  // emplace_back: after the first push it gives "$1".
  auto next = [&params]() { return "$" + std::to_string(params.size()); };
  // An empty search adds neither a condition nor a parameter.
  if (!q.search.empty()) {
    params.emplace_back(pattern);
    // lower() of the pattern too, so that the index's lower-cased text is compared with it.
    where += " AND account_search_text(a.username, a.firstname, a.lastname, a.email) LIKE lower(" + next() + ")";
  }
  // Any state that is not "none" and not a known status adds no filter at all.
  if (q.state == "none") {
    where += " AND NOT EXISTS (SELECT 1 FROM subscriptions s WHERE s.account_id = a.id)";
  } else if (is_subscription_filter(q.state)) {
    params.emplace_back(q.state);
    where += " AND EXISTS (SELECT 1 FROM subscriptions s WHERE s.account_id = a.id AND s.status = " + next() +
             "::subscription_status)";
  }
  const char* order = q.oldest_first ? "ASC" : "DESC";
  // An after_id of 0 means the first page. The row comparison follows the sort direction, so the
  // next page starts strictly after the given (created, id) pair. The microsecond count is turned
  // back into a timestamp, so 1000000 stands for one second past the epoch.
  if (q.after_id != 0) {
    params.emplace_back(q.after_created);
    std::string created = next();
    params.emplace_back(q.after_id);
    where += std::string(" AND (a.created, a.id) ") + (q.oldest_first ? ">" : "<") +
             " ('epoch'::timestamptz + " + created + "::bigint * interval '1 microsecond', " + next() + "::integer)";
  }
  // created is also selected as whole microseconds since the epoch so that a row can serve as the
  // next page's cursor without losing precision.
  const std::string sql =
      "SELECT a.id, a.username, a.firstname, a.lastname, a.email, a.created,"
      " (extract(epoch FROM a.created) * 1000000)::bigint, a.disabled_at IS NOT NULL, a.is_admin,"
      " coalesce((SELECT s.status::text FROM (" + std::string(kLatestSubscription) + ") s), '')"
      " FROM accounts a WHERE " + where + " ORDER BY a.created " + order + ", a.id " + order +
      " LIMIT " + std::to_string(kMembersPerPage + 1);
  db::Rows rows = co_await pool->query(sql, std::move(params));
  if (rows.err()) co_return Out{{}, unavailable(rows.err(), "listing members")};
  MembersPage page;
  while (rows.next()) {
    MemberListRow r;
    if (base::Error err = rows.scan(r.id, r.username, r.firstname, r.lastname, r.email, r.created, r.created_micros,
                                    r.disabled, r.is_admin, r.subscription_status))
      co_return Out{{}, unavailable(err, "listing members")};
    // One row past kMembersPerPage is asked for only to learn whether more exist. That row is
    // scanned but not kept.
    if (page.rows.size() == static_cast<size_t>(kMembersPerPage)) {
      page.more = true;
      break;
    }
    page.rows.push_back(std::move(r));
  }
  co_return Out{std::move(page), {}};
}

base::Task<base::Result<MemberDetail>> AdminMembers::detail(int32_t account_id) const {
  using Out = base::Result<MemberDetail>;
  MemberDetail d;
  std::vector<db::Param> params{account_id};
  // The lateral join keeps accounts with no subscription, whose fields coalesce to '', the epoch
  // and false. disabled_at reads as the epoch when the account is not disabled.
  const std::string sql =
      "SELECT a.id, a.username, a.firstname, a.lastname, a.email, a.pending_email, a.stripe_id, a.email_verified,"
      " a.created, a.is_admin, a.disabled_at IS NOT NULL, coalesce(a.disabled_at, 'epoch'),"
      " coalesce(s.status::text, ''), coalesce(s.plan, ''), coalesce(s.current_period_end, 'epoch'),"
      " coalesce(s.cancel_at_period_end, false), " + has_second_factor_sql("$1") +
      ", (SELECT count(*)::int FROM passkeys WHERE account_id = $1)"
      " FROM accounts a LEFT JOIN LATERAL (" + std::string(kLatestSubscription) + ") s ON true WHERE a.id = $1";
  db::Row row = co_await pool->query_row(sql, std::move(params));
  base::Error err = row.scan(d.id, d.username, d.firstname, d.lastname, d.email, d.pending_email, d.stripe_id,
                             d.email_verified, d.created, d.is_admin, d.disabled, d.disabled_at, d.subscription_status,
                             d.plan, d.current_period_end, d.cancel_at_period_end, d.second_factor, d.passkeys);
  // No row means no such account.
  if (err == db::ErrNoRows) co_return Out{{}, ErrNoRecord};
  if (err) co_return Out{{}, unavailable(err, "reading account " + std::to_string(account_id))};
  co_return Out{std::move(d), {}};
}

base::Task<base::Result<bool>> AdminMembers::set_disabled(int32_t account_id, bool disabled) const {
  using Out = base::Result<bool>;
  bool changed = false;
  std::vector<db::Param> params{account_id};
  // Disabling also raises the session generation, so that every session ends for good: enabling
  // the account again does not bring them back.
  const char* sql = disabled
                        ? "WITH target AS (SELECT id, disabled_at IS NULL AS changes FROM accounts WHERE id = $1 FOR UPDATE),"
                          " done AS (UPDATE accounts a SET disabled_at = now(), session_generation = session_generation + 1"
                          " FROM target WHERE a.id = target.id AND target.changes RETURNING a.id)"
                          " SELECT changes FROM target"
                        : "WITH target AS (SELECT id, disabled_at IS NOT NULL AS changes FROM accounts WHERE id = $1 FOR UPDATE),"
                          " done AS (UPDATE accounts a SET disabled_at = NULL"
                          " FROM target WHERE a.id = target.id AND target.changes RETURNING a.id)"
                          " SELECT changes FROM target";
  // The target row is locked, and changes tells whether the state actually flips. The update runs
  // only then, although the final SELECT does not read it. Disabling an account that is already
  // disabled returns false and leaves session_generation alone.
  base::Error err = (co_await pool->query_row(sql, std::move(params))).scan(changed);
  // A missing account leaves the target empty, so the statement returns no row.
  if (err == db::ErrNoRows) co_return Out{false, ErrNoRecord};
  if (err) co_return Out{false, unavailable(err, "changing whether account " + std::to_string(account_id) + " is disabled")};
  co_return Out{changed, {}};
}

}  // namespace models
