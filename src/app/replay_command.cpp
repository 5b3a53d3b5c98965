/*
 * Checks the event id and the two required settings, opens a payment client and a two-connection
 * pool, and wires only the models a replay uses into a fresh App. handlers::replay_event then runs
 * on an io_context of its own until it completes. Its completion handler captures either the
 * result or the exception, and these are turned into one log line and the exit status.
 */
#include "app/replay_command.h"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "curl/loop.h"
#include "db/pool.h"
#include "handlers/app.h"
#include "handlers/payment_events.h"
#include "models/errors.h"
#include "models/payment_events.h"
#include "models/subscription_model.h"
#include "payment/client.h"

namespace app {

int run_replay_command(const std::string& event_id, const Flags& flags) {
  // Any id of 1 to 255 characters passes; the "evt_" shape named in the message is not checked
  // here.
  if (event_id.empty() || event_id.size() > 255) {
    base::log::line("Cannot replay: -replay-event needs the id of a kept event (evt_...)");
    return 1;
  }
  for (const char* name : {"DATABASE_URL", "STRIPE_SECRET_KEY"}) {
    if (env(name).empty()) {
      base::log::line(std::string("Cannot replay: the setting ") + name + " is missing or empty");
      return 1;
    }
  }
  payment::ClientOptions options;
  options.loop = std::make_shared<curl::Loop>();
  options.secret_key = env("STRIPE_SECRET_KEY");
  if (std::string api_base = env("STRIPE_API_BASE"); !api_base.empty()) options.api_base = api_base;
  payment::Client payments(options);
  db::PoolOptions pool_options;
  pool_options.max_connections = 2;
  auto [pool, err] = db::Pool::open(env("DATABASE_URL"), pool_options);
  if (err) {
    base::log::line("Cannot replay: " + err.text());
    return 1;
  }
  models::SubscriptionModel subscriptions{pool};
  models::PaymentEvents events{pool};
  handlers::App app;
  app.payments = &payments;
  app.subscriptions = &subscriptions;
  app.payment_events = &events;
  app.baseurl = flags.baseurl;

  boost::asio::io_context io;
  // The completion handler fills at most one of these: failure when replay_event threw, result
  // otherwise; if it never ran, both stay empty and the command exits 1.
  std::optional<base::Result<handlers::EventOutcome>> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, handlers::replay_event(app, event_id),
                        [&](std::exception_ptr e, base::Result<handlers::EventOutcome> r) {
                          failure = e;
                          if (!e) result.emplace(std::move(r));
                        });
  try {
    io.run();
    // Rethrowing here lets the same catch log both a thrown exception and one the coroutine ended
    // with.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    base::log::line("Cannot replay " + event_id + ": " + e.what());
    return 1;
  }
  if (!result) return 1;
  if (result->err == models::ErrNoRecord) {
    base::log::line("Cannot replay: no kept event has the id " + event_id);
    return 1;
  }
  const std::string& outcome = result->value.text;
  // An error with no outcome text means the event was not handled; an error with text means it was
  // handled but the outcome could not be recorded, which is logged and still printed below.
  if (result->err && outcome.empty()) {
    base::log::line("Cannot replay " + event_id + ": " + result->err.describe());
    return 1;
  }
  if (result->err) base::log::line("The outcome of " + event_id + " could not be recorded: " + result->err.describe());
  base::log::line("Replayed event " + event_id + ": " + outcome);
  // Exit 0 needs both status 200 and no error: for example, status 400 with its outcome recorded
  // logs "Replayed" yet exits 1.
  return result->value.status == 200 && !result->err ? 0 : 1;
}

}  // namespace app
