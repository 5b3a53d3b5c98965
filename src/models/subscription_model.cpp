#include "models/subscription_model.h"

#include "base/log.h"
#include "models/errors.h"

namespace models {

base::Result<int32_t> SubscriptionModel::Insert(std::string_view stripeid,
                                                std::string_view stripesubscriptionid,
                                                std::string_view stripecheckoutid,
                                                std::string_view status) const {
  // Accounts without a customer all hold the empty stripe_id: an empty customer id must not
  // pick one of them.
  if (stripeid.empty()) {
    base::log::line(db::ErrNoRows.text());
    return {0, db::ErrNoRows};
  }
  int32_t account_id = 0;
  if (base::Error err =
          DB->query_row("SELECT id FROM accounts WHERE stripe_id = $1", {stripeid}).scan(account_id)) {
    base::log::line(err.text());
    return {0, err};
  }
  // A repeated report of the same checkout finds its row (and refreshes its status) instead of
  // adding another.
  int32_t id = 0;
  if (base::Error err =
          DB->query_row(
                "INSERT INTO subscriptions (account_id, stripe_subscription_id, "
                "stripe_checkout_id, status) VALUES ($1, $2, $3, $4::subscription_status) "
                "ON CONFLICT (stripe_checkout_id) DO UPDATE SET status = EXCLUDED.status "
                "RETURNING id",
                {account_id, stripesubscriptionid, stripecheckoutid, status})
              .scan(id)) {
    base::log::line(err.text());
    return {0, err};
  }
  return {id, {}};
}

base::Result<std::vector<Subscription>> SubscriptionModel::GetSubscriptionsFromAccount(
    int32_t accountid) const {
  if (accountid == 0) return {{}, ErrNoRecord};
  db::Rows rows = DB->query(
      "SELECT id, account_id, stripe_subscription_id, stripe_checkout_id, status "
      "FROM subscriptions WHERE account_id = $1",
      {accountid});
  if (rows.err()) return {{}, rows.err()};
  // rows closes itself on every way out.
  std::vector<Subscription> list;
  while (rows.next()) {
    Subscription s;
    if (base::Error err = rows.scan(s.ID, s.AccountID, s.StripeSubscriptionID,
                                    s.StripeCheckoutID, s.Status)) {
      return {{}, err};
    }
    list.push_back(std::move(s));
  }
  return {std::move(list), {}};
}

bool SubscriptionModel::HasActiveSubscription(int32_t accountid) const {
  auto [list, err] = GetSubscriptionsFromAccount(accountid);
  if (err) return false;
  for (const Subscription& s : list) {
    if (is_active(s)) return true;
  }
  return false;
}

base::Result<bool> SubscriptionModel::UpdateStatus(std::string_view stripesubscriptionid,
                                                   std::string_view status) const {
  int32_t id = 0;
  base::Error err = DB->query_row(
                          "UPDATE subscriptions SET status = $2::subscription_status "
                          "WHERE stripe_subscription_id = $1 RETURNING id",
                          {stripesubscriptionid, status})
                        .scan(id);
  if (err == db::ErrNoRows) return {false, {}};
  if (err) {
    base::log::line(err.text());
    return {false, err};
  }
  return {true, {}};
}

}  // namespace models
