/*
 * Records each payment-service event once and tracks how it was handled. keep inserts the event or
 * returns its existing row, and finish stores the outcome once the caller has handled it. is_done
 * reads that outcome to tell whether a redelivery can be skipped. queue_notice deduplicates mails
 * about payments by a notice key, and purge trims both tables in batches.
 */
#include "models/payment_events.h"

#include <vector>

#include "models/errors.h"
#include "models/user_model.h"

namespace models {
namespace {

// For a new event the insert returns the row. On a conflict the insert returns nothing and the
// SELECT finds the existing row. The SELECT cannot see a row inserted by this same statement, so
// at most one branch yields a row. A created of 0 or less is stored as NULL.
constexpr const char* kKeep =
    "WITH ins AS ("
    " INSERT INTO payment_events (event_id, type, created, payload)"
    " VALUES ($1, $2, CASE WHEN $3::bigint > 0 THEN to_timestamp($3::bigint) END, $4)"
    " ON CONFLICT (event_id) DO NOTHING RETURNING id, outcome)"
    " SELECT id, outcome FROM ins"
    " UNION ALL SELECT id, outcome FROM payment_events WHERE event_id = $1"
    " LIMIT 1";

// One batch of the purge; the rows a concurrent purge holds are left to it.
constexpr const char* kPurgeEvents =
    "WITH doomed AS (SELECT id FROM payment_events"
    " WHERE received_at < now() - make_interval(days => $1::int)"
    " ORDER BY received_at LIMIT $2 FOR UPDATE SKIP LOCKED),"
    " gone AS (DELETE FROM payment_events e USING doomed d WHERE e.id = d.id RETURNING 1)"
    " SELECT count(*) FROM gone";
// Works like the event purge, with its own batch, so one purge call can delete up to twice batch
// rows.
constexpr const char* kPurgeNotices =
    "WITH doomed AS (SELECT notice_key FROM payment_notices"
    " WHERE sent_at < now() - make_interval(days => $1::int)"
    " ORDER BY sent_at LIMIT $2 FOR UPDATE SKIP LOCKED),"
    " gone AS (DELETE FROM payment_notices n USING doomed d WHERE n.notice_key = d.notice_key RETURNING 1)"
    " SELECT count(*) FROM gone";

// Cut to at most n bytes without splitting a UTF-8 sequence.
std::string_view cut_view(std::string_view s, size_t n) {
  // Example: "é" is the bytes C3 A9. Cutting at 1 finds A9, a continuation byte, and steps back to
  // 0, giving empty text rather than a lone C3. s[n] exists because s is longer than n.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

bool is_done(std::string_view outcome) {
  // The empty outcome and outcomes starting "failed" are not done, so those events are handled
  // again when redelivered.
  return outcome == "handled" || outcome == "ignored" || outcome.starts_with("rejected");
}

base::Task<base::Result<KeptEvent>> PaymentEvents::keep(std::string_view event_id, std::string_view type,
                                                        int64_t created, std::string_view payload) const {
  KeptEvent e;
  e.event_id = std::string(event_id);
  e.type = std::string(type);
  e.payload = std::string(payload);
  // Only id and outcome are read back. For an event kept before, e.payload is therefore this
  // delivery's body, not the stored one.
  base::Error err = (co_await pool->query_row(kKeep, db::args(event_id, type, created, payload))).scan(e.id, e.outcome);
  if (err == db::ErrNoRows) {
    // Another delivery of the same event inserted it after this statement began: its row is
    // seen by a statement of its own.
    err = (co_await pool->query_row("SELECT id, outcome FROM payment_events WHERE event_id = $1", db::args(event_id)))
              .scan(e.id, e.outcome);
  }
  if (err) co_return base::Result<KeptEvent>{{}, unavailable(err, "keeping event " + std::string(event_id))};
  co_return base::Result<KeptEvent>{std::move(e), {}};
}

base::Task<base::Error> PaymentEvents::finish(int64_t id, std::string_view outcome) const {
  base::Error err = co_await pool->exec(
      "UPDATE payment_events SET handled_at = now(), outcome = $2 WHERE id = $1",
      db::args(id, cut_view(outcome, kMaxOutcome)));
  if (err) co_return unavailable(err, "recording how an event was handled");
  co_return base::Error{};
}

base::Task<base::Result<KeptEvent>> PaymentEvents::find(std::string_view event_id) const {
  KeptEvent e;
  base::Error err = (co_await pool->query_row(
                         "SELECT id, event_id, type, payload, outcome FROM payment_events WHERE event_id = $1",
                         db::args(event_id)))
                        .scan(e.id, e.event_id, e.type, e.payload, e.outcome);
  if (err == db::ErrNoRows) co_return base::Result<KeptEvent>{{}, ErrNoRecord.because("no kept event " + std::string(event_id))};
  if (err) co_return base::Result<KeptEvent>{{}, unavailable(err, "reading a kept event")};
  co_return base::Result<KeptEvent>{std::move(e), {}};
}

base::Task<base::Result<int64_t>> PaymentEvents::purge(std::chrono::days age, int32_t batch) const {
  const auto days = static_cast<int32_t>(age.count());
  int64_t events = 0, notices = 0;
  base::Error err = (co_await pool->query_row(kPurgeEvents, db::args(days, batch))).scan(events);
  // The notices batch runs only if the events batch succeeded. On any failure the result is 0,
  // even if some rows were already deleted.
  if (!err) err = (co_await pool->query_row(kPurgeNotices, db::args(days, batch))).scan(notices);
  if (err) co_return base::Result<int64_t>{0, unavailable(err, "purging old payment events")};
  co_return base::Result<int64_t>{events + notices, {}};
}

base::Task<base::Result<CustomerContact>> PaymentEvents::contact_of_customer(std::string_view customer) const {
  // An empty customer id is refused before any query is run.
  if (customer.empty()) co_return base::Result<CustomerContact>{{}, ErrNoRecord.because("the customer id is empty")};
  CustomerContact c;
  base::Error err = (co_await pool->query_row("SELECT email, firstname FROM accounts WHERE stripe_id = $1",
                                              db::args(customer)))
                        .scan(c.email, c.firstname);
  if (err == db::ErrNoRows)
    co_return base::Result<CustomerContact>{{}, ErrNoRecord.because("no account has customer " + std::string(customer))};
  if (err) co_return base::Result<CustomerContact>{{}, unavailable(err, "finding the account of a customer")};
  co_return base::Result<CustomerContact>{std::move(c), {}};
}

base::Task<base::Result<bool>> PaymentEvents::queue_notice(std::string_view notice_key,
                                                          const mail::OutgoingMail& m) const {
  // The mail is checked before anything is claimed, so a malformed mail leaves the notice key
  // unclaimed.
  if (base::Error bad = mail::check(m)) co_return base::Result<bool>{false, bad};
  // notice_key binds to $1, and the mail's parameters follow from $2, the first number handed to
  // insert_from_sql.
  std::vector<db::Param> p{notice_key};
  for (db::Param& x : mail::params(m)) p.push_back(std::move(x));
  int64_t queued = 0;
  base::Error err =
      (co_await pool->query_row("WITH claimed AS (INSERT INTO payment_notices (notice_key) VALUES ($1)"
                                " ON CONFLICT DO NOTHING RETURNING notice_key),"
                                " mail AS (" + mail::insert_from_sql(2, "claimed") + ")"
                                " SELECT count(*) FROM claimed",
                                std::move(p)))
          .scan(queued);
  if (err) co_return base::Result<bool>{false, unavailable(err, "queuing a mail about a payment")};
  // claimed holds a row only when notice_key was new. A repeated key hits the conflict, nothing is
  // claimed, and the result is false.
  co_return base::Result<bool>{queued > 0, {}};
}

}  // namespace models
