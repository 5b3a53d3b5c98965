#pragma once
// Queuing mail. A mail is a row of the outbox table, written in the same statement (or at least
// the same transaction) as what caused it, so that a mail exists exactly when its cause does:
// a reset token is never stored without its mail, and a mail is never queued for a token that
// was rolled back. The sender (mail/sender.h) delivers the rows.
//
// The application embeds the insert as a data-modifying CTE beside its own change, e.g.
//
//   WITH token AS (
//     INSERT INTO tokens (token_hash, account_id, kind, expires_at)
//     VALUES ($1, $2, 'reset', now() + interval '1 hour') RETURNING account_id),
//   mail AS (
//     <mail::insert_from_sql(3, "token")>)   -- one mail per row of "token"
//   SELECT account_id FROM token
//
// with the mail's four parameters ($3..$6) from mail::params(m).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "db/param.h"

namespace db {
class Pool;
}

namespace mail {

// One mail to queue.
struct OutgoingMail {
  std::string recipient;  // one address; must pass check_address
  std::string kind;       // what it is for, e.g. "password_reset"; for counting and for the log
  std::string subject;    // UTF-8
  std::string body;       // UTF-8 plain text, links included
};

// The longest kind accepted, in bytes.
inline constexpr size_t kMaxKind = 64;

// Success when m can be delivered: the recipient passes check_address, kind is 1..kMaxKind
// letters, digits and "_", subject and body are UTF-8 without NUL and the body is at most
// kMaxBody bytes.
// Else ErrBadAddress or ErrBadText. A row that would not pass is given up by the sender, so the
// application checks first and answers the user instead.
base::Error check(const OutgoingMail& m);

// "INSERT INTO outbox (recipient, kind, subject, body) VALUES ($n, $n+1, $n+2, $n+3)" with
// n = first_param: one mail, unconditionally.
std::string insert_sql(int first_param);

// "INSERT INTO outbox (recipient, kind, subject, body) SELECT $n, $n+1, $n+2, $n+3 FROM source":
// one mail per row of source (a CTE's name, or a table expression with its WHERE clause), so a
// mail is queued only when the change it reports happened. REQUIRES: source is program text,
// never input.
std::string insert_from_sql(int first_param, std::string_view source);

// The four parameters of insert_sql / insert_from_sql, in order. The parameters view m's
// strings: m must outlive the statement.
std::vector<db::Param> params(const OutgoingMail& m);

// The mail waiting to be delivered: how many, and how long the oldest has waited.
struct OutboxDepth {
  int64_t pending = 0;
  int64_t oldest_seconds = 0;  // whole seconds; 0 when none waits
};

// Reads the outbox's depth (one statement, over the pending rows' index).
base::Task<base::Result<OutboxDepth>> outbox_depth(db::Pool& pool);

// Queues m on its own, in a statement of its own (for tests and for mail that has no cause in
// the database). check(m)'s error when m does not pass, else the statement's error.
base::Task<base::Error> enqueue(db::Pool& pool, OutgoingMail m);

}  // namespace mail
