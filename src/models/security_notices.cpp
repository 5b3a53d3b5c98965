/*
 * Builds the SQL that rate-limits and queues security notices, and sends one notice through it.
 * send checks the mail's text, then runs notice_sql's two CTEs in one statement and counts
 * notice_slot's rows: one when the kind's time was moved on and the mail queued, none otherwise.
 */
#include "models/security_notices.h"

#include "models/user_model.h"

namespace models {

std::string notice_sql(int account_param, int first_param, std::string_view condition) {
  // With notice_sql(1, 2), as send uses it, the account is $1 and the kind, subject and body are
  // $2, $3 and $4, matching send's parameter order.
  auto p = [](int n) { return "$" + std::to_string(n); };
  std::string kind = p(first_param);
  // A conflicting row is updated only when its time is at least kNoticeInterval old (60 gives
  // interval '60 seconds'); otherwise RETURNING yields nothing, so notice_mail inserts nothing.
  return "notice_slot AS (INSERT INTO security_notice_times (account_id, kind, sent_at)"
         " SELECT a.id, " + kind + ", now() FROM accounts a WHERE a.id = " + p(account_param) +
         " AND a.email <> '' AND (" + std::string(condition) + ")"
         " ON CONFLICT (account_id, kind) DO UPDATE SET sent_at = now()"
         " WHERE security_notice_times.sent_at <= now() - interval '" +
         std::to_string(kNoticeInterval.count()) + " seconds' RETURNING account_id),"
         " notice_mail AS (INSERT INTO outbox (recipient, kind, subject, body)"
         " SELECT a.email, " + kind + ", " + p(first_param + 1) + ", " + p(first_param + 2) +
         " FROM notice_slot JOIN accounts a ON a.id = notice_slot.account_id)";
}

base::Error check_notice_text(const mail::OutgoingMail& m) {
  mail::OutgoingMail probe = m;
  probe.recipient = "member@example.com";
  return mail::check(probe);
}

base::Task<base::Result<bool>> SecurityNotices::send(int32_t id, mail::OutgoingMail m) const {
  if (base::Error bad = check_notice_text(m)) co_return base::Result<bool>{false, bad};
  std::vector<db::Param> p{id, m.kind, m.subject, m.body};
  int64_t queued = 0;
  base::Error err =
      (co_await pool->query_row("WITH " + notice_sql(1, 2) + " SELECT count(*) FROM notice_slot", std::move(p)))
          .scan(queued);
  if (err) co_return base::Result<bool>{false, unavailable(err, "queuing a security notice to account " + std::to_string(id))};
  co_return base::Result<bool>{queued > 0, {}};
}

}  // namespace models
