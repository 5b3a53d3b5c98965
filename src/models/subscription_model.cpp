/*
 * Reads and writes the subscriptions table for the payment service's reports. insert finds the
 * account by its customer id, then adds or refreshes the row of a checkout.
 * has_active_subscription builds on get_subscriptions_from_account. update_status and
 * update_from_service change the row with a given subscription id and give false when there is
 * none. Statuses are cast to the database's subscription_status type, so one outside it makes the
 * statement fail and returns as unavailable.
 */
#include "models/subscription_model.h"

#include <string>

#include "models/errors.h"
#include "models/user_model.h"

namespace models {

base::Task<base::Result<int32_t>> SubscriptionModel::insert(std::string_view stripeid,
                                                            std::string_view stripesubscriptionid,
                                                            std::string_view stripecheckoutid,
                                                            std::string_view status) const {
  // Accounts without a customer all hold the empty stripe_id: an empty customer id must not
  // pick one of them.
  if (stripeid.empty()) co_return base::Result<int32_t>{0, ErrNoRecord.because("the customer id is empty")};
  int32_t account_id = 0;
  std::vector<db::Param> params1{stripeid};
  base::Error err =
      (co_await pool->query_row("SELECT id FROM accounts WHERE stripe_id = $1", std::move(params1))).scan(account_id);
  // An unknown customer becomes ErrNoRecord, while other failures become unavailable below, so
  // callers can tell the two apart.
  if (err == db::ErrNoRows) {
    co_return base::Result<int32_t>{0, ErrNoRecord.because("no account has customer " + std::string(stripeid) + " (" + err.text() + ")")};
  }
  if (err) co_return base::Result<int32_t>{0, unavailable(err, "finding the account of a customer")};
  // A repeated report of the same checkout finds its row (and refreshes its status) instead of
  // adding another.
  int32_t id = 0;
  std::vector<db::Param> params2{account_id, stripesubscriptionid, stripecheckoutid, status};
  // On conflict the existing row keeps its account and subscription id, and RETURNING gives that
  // row's id.
  err = (co_await pool->query_row(
             "INSERT INTO subscriptions (account_id, stripe_subscription_id, "
             "stripe_checkout_id, status) VALUES ($1, $2, $3, $4::subscription_status) "
             "ON CONFLICT (stripe_checkout_id) DO UPDATE SET status = EXCLUDED.status "
             "RETURNING id",
             std::move(params2)))
            .scan(id);
  if (err) co_return base::Result<int32_t>{0, unavailable(err, "recording a subscription")};
  co_return base::Result<int32_t>{id, {}};
}

base::Task<base::Result<std::vector<Subscription>>> SubscriptionModel::get_subscriptions_from_account(
    int32_t accountid) const {
  // Answered without a query; has_active_subscription passes this ErrNoRecord on for account 0
  // too.
  if (accountid == 0) co_return base::Result<std::vector<Subscription>>{{}, ErrNoRecord};
  std::vector<db::Param> params3{accountid};
  // No ORDER BY or limit: every subscription of the account, in whatever order the database gives.
  db::Rows rows = co_await pool->query(
      "SELECT id, account_id, stripe_subscription_id, stripe_checkout_id, status "
      "FROM subscriptions WHERE account_id = $1",
      std::move(params3));
  if (rows.err()) co_return base::Result<std::vector<Subscription>>{{}, unavailable(rows.err(), "reading subscriptions")};
  std::vector<Subscription> list;
  while (rows.next()) {
    Subscription s;
    // A row that fails to scan ends the read with an error rather than a partial list.
    if (base::Error err = rows.scan(s.id, s.account_id, s.stripe_subscription_id, s.stripe_checkout_id, s.status))
      co_return base::Result<std::vector<Subscription>>{{}, unavailable(err, "reading subscriptions")};
    list.push_back(std::move(s));
  }
  co_return base::Result<std::vector<Subscription>>{std::move(list), {}};
}

base::Task<base::Result<bool>> SubscriptionModel::has_active_subscription(int32_t accountid) const {
  auto list = co_await get_subscriptions_from_account(accountid);
  if (list.err) co_return base::Result<bool>{false, list.err};
  // One active or trialing row is enough; past_due counts as not active here, unlike in
  // grants_access.
  for (const Subscription& s : list.value) {
    if (is_active(s)) co_return base::Result<bool>{true, {}};
  }
  co_return base::Result<bool>{false, {}};
}

base::Task<base::Result<bool>> SubscriptionModel::update_status(std::string_view stripesubscriptionid,
                                                               std::string_view status) const {
  int32_t id = 0;
  std::vector<db::Param> params4{stripesubscriptionid, status};
  base::Error err = (co_await pool->query_row(
                         "UPDATE subscriptions SET status = $2::subscription_status "
                         "WHERE stripe_subscription_id = $1 RETURNING id",
                         std::move(params4)))
                        .scan(id);
  // No row with that subscription id is not an error: false with no error, and nothing changes.
  if (err == db::ErrNoRows) co_return base::Result<bool>{false, {}};
  if (err) co_return base::Result<bool>{false, unavailable(err, "updating a subscription's status")};
  co_return base::Result<bool>{true, {}};
}

base::Task<base::Result<bool>> SubscriptionModel::update_from_service(payment::Subscription current) const {
  int32_t id = 0;
  // The stored plan is the plan name, or the price id when the name is empty.
  const std::string& plan = current.plan_name.empty() ? current.price_id : current.plan_name;
  std::string cancel = current.cancel_at_period_end ? "true" : "false";
  std::vector<db::Param> params5{current.id, current.status, plan, current.current_period_end, cancel};
  // A period end of 0 or less stores NULL, since the CASE has no ELSE; a positive count of seconds
  // goes through to_timestamp. cancel is sent as text and cast with ::boolean.
  base::Error err = (co_await pool->query_row(
                         "UPDATE subscriptions SET status = $2::subscription_status, plan = $3, "
                         "current_period_end = CASE WHEN $4::bigint > 0 THEN to_timestamp($4::bigint) END, "
                         "cancel_at_period_end = $5::boolean "
                         "WHERE stripe_subscription_id = $1 RETURNING id",
                         std::move(params5)))
                        .scan(id);
  // As in update_status, false without error when no row matched.
  if (err == db::ErrNoRows) co_return base::Result<bool>{false, {}};
  if (err) co_return base::Result<bool>{false, unavailable(err, "updating a subscription")};
  co_return base::Result<bool>{true, {}};
}

}  // namespace models
