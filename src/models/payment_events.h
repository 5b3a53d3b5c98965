#pragma once
// The kept events of the payment service and the mails sent about payments: the server's only
// access to the tables payment_events and payment_notices. Failures are the named errors of
// models/errors.h with the database's message as their cause.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task.h"
#include "db/pool.h"
#include "mail/outbox.h"

namespace models {

// One kept event.
struct KeptEvent {
  int64_t id = 0;  // the row
  std::string event_id;
  std::string type;
  std::string payload;  // the delivery's body, as received
  // "handled", "ignored", "rejected: ...", "failed: ..."; empty while never handled.
  std::string outcome;
};

// Whether an event with this outcome was dealt with, so that a redelivery has nothing to do.
bool is_done(std::string_view outcome);

// How long kept events and the record of mails sent are kept.
inline constexpr std::chrono::days kKeepPaymentEvents{90};
// The longest outcome text stored, in bytes.
inline constexpr size_t kMaxOutcome = 500;

// Whom a mail about a customer goes to.
struct CustomerContact {
  std::string email;  // empty when the account gave none
  std::string firstname;
};

struct PaymentEvents {
  std::shared_ptr<db::Pool> pool;

  // Keeps a verified event, once per event id: a new event gives its new row (outcome
  // empty), an event kept before gives the row it has (with its outcome so far); payload is
  // not changed then. created is in seconds since the Unix epoch, 0 when unknown.
  base::Task<base::Result<KeptEvent>> keep(std::string_view event_id, std::string_view type, int64_t created,
                                           std::string_view payload) const;
  // Records that the event of row id was handled now with this outcome (cut to kMaxOutcome).
  base::Task<base::Error> finish(int64_t id, std::string_view outcome) const;
  // The kept event with that event id; ErrNoRecord when there is none.
  base::Task<base::Result<KeptEvent>> find(std::string_view event_id) const;
  // Deletes at most batch events received, and records of mails sent, longer than age ago,
  // oldest first; gives how many rows went. Several processes may purge at once.
  base::Task<base::Result<int64_t>> purge(std::chrono::days age, int32_t batch) const;

  // The address and first name of the account of customer; ErrNoRecord when no account has it.
  base::Task<base::Result<CustomerContact>> contact_of_customer(std::string_view customer) const;
  // Queues mail m unless a mail with notice_key was queued before; true when it was queued now.
  base::Task<base::Result<bool>> queue_notice(std::string_view notice_key, const mail::OutgoingMail& m) const;
};

}  // namespace models
