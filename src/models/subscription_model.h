#pragma once
// The subscription store: the server's only access to the subscriptions table. Failures are the
// named errors of models/errors.h with the database's message as their cause.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "db/pool.h"
#include "payment/client.h"
#include "models/subscription.h"

namespace models {

struct SubscriptionModel {
  std::shared_ptr<db::Pool> pool;

  // Records a subscription for the account owning customer stripeid; ErrNoRecord when no account
  // has that customer (or it is empty). Idempotent per checkout id: recording the same checkout
  // again gives the existing row's id and no error.
  base::Task<base::Result<int32_t>> insert(std::string_view stripeid,
                                           std::string_view stripesubscriptionid,
                                           std::string_view stripecheckoutid,
                                           std::string_view status) const;
  // Every subscription of the account, read completely (a read cut short is an error).
  base::Task<base::Result<std::vector<Subscription>>> get_subscriptions_from_account(int32_t accountid) const;
  base::Task<base::Result<bool>> has_active_subscription(int32_t accountid) const;
  // Sets the status of the row with that subscription id; found is false when no row has it.
  base::Task<base::Result<bool>> update_status(std::string_view stripesubscriptionid,
                                              std::string_view status) const;
  // Stores what the payment service's retrieval of the subscription says on the row with its id:
  // status, plan (the plan's name, else the price id), end of the current period (none when 0)
  // and whether it ends then. found is false when no row has the id.
  base::Task<base::Result<bool>> update_from_service(payment::Subscription current) const;
};

}  // namespace models
