#pragma once
// Security notices by mail: at most one of each kind per account and minute. The statement that
// queues a notice first moves the account's time for that kind on (security_notice_times), only
// when the last notice of the kind is a minute old or more; PostgreSQL re-checks that on the row
// itself, so requests at once queue one mail. The mail goes to the account's address as the
// database has it; an account without an address gets none.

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

// The shortest time between two notices of one kind to one account.
inline constexpr std::chrono::seconds kNoticeInterval{60};

// Two CTEs, "notice_slot" and "notice_mail", separated by a comma and with none before or after
// them: for the account $account_param, when condition (SQL over the statement's other CTEs,
// program text only) holds and the account has an address, moves the kind's time on and queues
// the mail whose kind, subject and body are $first_param..$first_param+2 to the account's
// address. "SELECT count(*) FROM notice_slot" tells whether a mail was queued.
std::string notice_sql(int account_param, int first_param, std::string_view condition = "true");

// Whether m's kind, subject and body can be queued (mail::check with a placeholder recipient:
// the recipient comes from the database, where only checked addresses are stored).
base::Error check_notice_text(const mail::OutgoingMail& m);

struct SecurityNotices {
  std::shared_ptr<db::Pool> pool;

  // Queues m (kind, subject, body; its recipient is ignored) to the address of account id,
  // unless a notice of m.kind went to it within kNoticeInterval. Gives whether a mail was
  // queued: false too for an unknown account or one without an address. ErrUnavailable.
  base::Task<base::Result<bool>> send(int32_t id, mail::OutgoingMail m) const;
};

}  // namespace models
