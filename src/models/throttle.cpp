/*
 * Counts attempts per kind and key in the throttle_counts table, one row per pair, with a window
 * that opens at the first attempt and ends at a fixed time. wait only reads the counts and hit
 * only adds to them. take counts and decides in one statement, and take_sign_in does the same
 * while also reading the account the name finds. clear, signed_in and release give counts back.
 * Each statement that adds to counts also deletes up to 100 rows whose windows have passed, except
 * the rows it is counting.
 */
#include "models/throttle.h"

#include "models/errors.h"
#include "models/second_factors.h"
#include "models/user_model.h"

namespace models {
namespace {

// $1 kind, $2 key, $3 limit. Gives the seconds, rounded up, until a live window at or over its
// limit ends, and 0 when there is no such row. A window ending in 90.2 s gives 91. Because
// window_ends_at > now() is required, a live row never gives 0.
constexpr const char* kWaitOne =
    "SELECT COALESCE(MAX(CEIL(EXTRACT(EPOCH FROM window_ends_at - now()))), 0)::bigint "
    "FROM throttle_counts WHERE window_ends_at > now() AND kind = $1 AND key = $2 AND hits >= $3";
// The same check for two keys ($1..$3 and $4..$6). MAX makes the later of the two windows decide
// when both are at their limits.
constexpr const char* kWaitTwo =
    "SELECT COALESCE(MAX(CEIL(EXTRACT(EPOCH FROM window_ends_at - now()))), 0)::bigint "
    "FROM throttle_counts WHERE window_ends_at > now() AND "
    "((kind = $1 AND key = $2 AND hits >= $3) OR (kind = $4 AND key = $5 AND hits >= $6))";

// Upserts opening a new window when the old one has passed, after purging a bounded batch of
// passed windows (never the rows being counted: one statement must not touch a row twice).
#define UPSERT_TAIL                                                                           \
  " ON CONFLICT (kind, key) DO UPDATE SET "                                                   \
  "hits = CASE WHEN throttle_counts.window_ends_at <= now() THEN 1 ELSE throttle_counts.hits + 1 END, " \
  "window_ends_at = CASE WHEN throttle_counts.window_ends_at <= now() THEN excluded.window_ends_at "   \
  "ELSE throttle_counts.window_ends_at END"
// $1 kind, $2 key, $3 window seconds. The purge leaves out the counted row. For a live window the
// tail adds one and keeps the end, so hits 3 becomes 4. For a passed window it restarts at 1 and
// ends at now() plus the window, for example 900 s.
constexpr const char* kHitOne =
    "WITH purged AS (DELETE FROM throttle_counts WHERE ctid = ANY(ARRAY("
    "SELECT ctid FROM throttle_counts WHERE window_ends_at <= now() AND NOT (kind = $1 AND key = $2) "
    "LIMIT 100))) "
    "INSERT INTO throttle_counts (kind, key, hits, window_ends_at) "
    "VALUES ($1, $2, 1, now() + $3::bigint * interval '1 second')" UPSERT_TAIL;
// Two keys, using $1..$3 and $4..$6. The two keys must differ in kind or key, because PostgreSQL
// refuses an upsert that touches one row twice.
constexpr const char* kHitTwo =
    "WITH purged AS (DELETE FROM throttle_counts WHERE ctid = ANY(ARRAY("
    "SELECT ctid FROM throttle_counts WHERE window_ends_at <= now() AND NOT (kind = $1 AND key = $2) "
    "AND NOT (kind = $4 AND key = $5) LIMIT 100))) "
    "INSERT INTO throttle_counts (kind, key, hits, window_ends_at) "
    "VALUES ($1, $2, 1, now() + $3::bigint * interval '1 second'), "
    "($4, $5, 1, now() + $6::bigint * interval '1 second')" UPSERT_TAIL;

// A bounded batch of passed windows, skipping rows another statement holds (two purges never
// wait for each other), never the rows of keep (a condition on kind and key).
std::string purge_sql(const std::string& keep) {
  // keep is pasted into the SQL as it stands. Every caller builds it only from parameter
  // placeholders and fixed words. SKIP LOCKED lets a purge pass over rows that another purge or
  // upsert holds, instead of waiting for them.
  return "purged AS (DELETE FROM throttle_counts WHERE ctid = ANY(ARRAY("
         "SELECT ctid FROM throttle_counts WHERE window_ends_at <= now() AND NOT (" + keep + ") "
         "LIMIT 100 FOR UPDATE SKIP LOCKED)))";
}

// The wait of a take: seconds until the latest window among the counts over their limits.
constexpr const char* kWaitOfCounted =
    "COALESCE(MAX(GREATEST(1, CEIL(EXTRACT(EPOCH FROM window_ends_at - now())))) FILTER (WHERE over), 0)::bigint";

// $1 folded name, $2 its limit, $3 address, $4 its limit, $5 window in seconds. An attempt
// that finds either count at its limit already is refused without counting, so that a locked
// name does not use up its address's attempts (nor the other way round); otherwise both are
// counted, and the counts the upsert returns decide, so that racing attempts pass at most the
// limit (they may count a little past it).
// The count of a sign-in, and what the password check needs of the account the name finds, in
// one round trip.
const std::string kTakeSignIn =
    "WITH found AS (SELECT a.id, a.password, a.session_generation, a.disabled_at IS NOT NULL AS disabled, " +
    has_second_factor_sql("a.id") + " AS two_step FROM accounts a WHERE a.username_folded = $1),"
    " named AS (SELECT COALESCE((SELECT 'account:' || id FROM found), 'name:' || $1) AS key),"
    " at_limit AS (SELECT kind, hits, GREATEST(1, CEIL(EXTRACT(EPOCH FROM window_ends_at - now())))::bigint AS wait"
    " FROM throttle_counts WHERE window_ends_at > now() AND ((kind = 'name' AND key = (SELECT key FROM named)"
    " AND hits >= $2::int) OR (kind = 'addr' AND key = $3 AND hits >= $4::int))), " +
    purge_sql("(kind = 'name' AND key = (SELECT key FROM named)) OR (kind = 'addr' AND key = $3)") +
    ", counted AS (INSERT INTO throttle_counts (kind, key, hits, window_ends_at)"
    " SELECT 'name', key, 1, now() + $5::bigint * interval '1 second' FROM named"
    " WHERE NOT EXISTS (SELECT 1 FROM at_limit)"
    " UNION ALL SELECT 'addr', $3, 1, now() + $5::bigint * interval '1 second'"
    " WHERE NOT EXISTS (SELECT 1 FROM at_limit)" UPSERT_TAIL
    " RETURNING kind, hits, GREATEST(1, CEIL(EXTRACT(EPOCH FROM window_ends_at - now())))::bigint AS wait,"
    " (kind = 'name' AND hits > $2::int) OR (kind = 'addr' AND hits > $4::int) AS over)"
    " SELECT GREATEST(COALESCE((SELECT MAX(wait) FROM at_limit), 0),"
    " COALESCE((SELECT MAX(wait) FROM counted WHERE over), 0)),"
    " GREATEST(COALESCE((SELECT MAX(wait) FROM at_limit WHERE kind = 'addr'), 0),"
    " COALESCE((SELECT MAX(wait) FROM counted WHERE over AND kind = 'addr'), 0)),"
    " (SELECT key FROM named),"
    " COALESCE((SELECT MAX(hits) FROM counted WHERE kind = 'name'), (SELECT MAX(hits) FROM at_limit WHERE kind = 'name'), 0),"
    " EXISTS (SELECT 1 FROM found), COALESCE((SELECT id FROM found), 0), COALESCE((SELECT password FROM found), ''),"
    " COALESCE((SELECT session_generation FROM found), 0), COALESCE((SELECT disabled FROM found), false),"
    " COALESCE((SELECT two_step FROM found), false)";

// take of n keys: per key i the parameters kind, key, window seconds, limit.
std::string take_sql(size_t n) {
  // Key i uses $(4i+1)..$(4i+4) in the order kind, key, window, limit. Key 0 takes $1..$4 and key
  // 1 takes $5..$8, which is the order in which take pushes the parameters.
  auto p = [](size_t i, int k) { return "$" + std::to_string(4 * i + k); };
  // keep spares the counted rows from the purge. values holds one insert row per key. over marks
  // each returned row whose new count is past its key's limit.
  std::string keep, values, over;
  for (size_t i = 0; i < n; ++i) {
    std::string sep = i ? " OR " : "";
    keep += sep + "(kind = " + p(i, 1) + " AND key = " + p(i, 2) + ")";
    values += std::string(i ? ", " : "") + "(" + p(i, 1) + ", " + p(i, 2) + ", 1, now() + " + p(i, 3) +
              "::bigint * interval '1 second')";
    // hits > limit, not >=, because the returned count already includes this attempt. With limit 5
    // the fifth attempt returns 5 and passes, while the sixth returns 6 and is over.
    over += sep + "(kind = " + p(i, 1) + " AND hits > " + p(i, 4) + "::int)";
  }
  // Every key is counted, even one already over its limit. The result is the longest wait among
  // the over rows, at least 1, or 0 when none is over. The RETURNING rows carry the counts after
  // the row lock, so racing requests each see a distinct count.
  return "WITH " + purge_sql(keep) +
         ", counted AS (INSERT INTO throttle_counts (kind, key, hits, window_ends_at) VALUES " + values +
         UPSERT_TAIL " RETURNING window_ends_at, " + over + " AS over) SELECT " + kWaitOfCounted + " FROM counted";
}

#undef UPSERT_TAIL

}  // namespace

base::Task<base::Result<int64_t>> Throttle::wait(std::vector<ThrottleKey> keys) const {
  // An empty list, or more than two keys, reads nothing and reports no wait and no error.
  if (keys.empty() || keys.size() > 2) co_return base::Result<int64_t>{0, {}};
  int64_t seconds = 0;
  base::Error err;
  if (keys.size() == 1) {
    // Parameter order kind, key, limit fills $1..$3 of kWaitOne. No window is needed because only
    // live rows are read.
    std::vector<db::Param> params1{keys[0].kind, keys[0].key, keys[0].limit};
    err = (co_await pool->query_row(kWaitOne, std::move(params1))).scan(seconds);
  } else {
    std::vector<db::Param> params2{keys[0].kind, keys[0].key, keys[0].limit, keys[1].kind,
                                             keys[1].key, keys[1].limit};
    err = (co_await pool->query_row(kWaitTwo, std::move(params2)))
              .scan(seconds);
  }
  // unavailable turns the database's error into ErrUnavailable, with this text and the database's
  // message as the cause.
  if (err) co_return base::Result<int64_t>{0, unavailable(err, "reading attempt counts")};
  co_return base::Result<int64_t>{seconds, {}};
}

base::Task<base::Error> Throttle::hit(std::vector<ThrottleKey> keys) const {
  // As in wait, an empty list or more than two keys counts nothing and is not an error.
  if (keys.empty() || keys.size() > 2) co_return base::Error{};
  // The window goes in as whole seconds, multiplied by a one-second interval in the SQL. The
  // default window of 900 gives now() plus 15 minutes.
  int64_t w0 = keys[0].window.count();
  base::Error err;
  if (keys.size() == 1) {
    std::vector<db::Param> params3{keys[0].kind, keys[0].key, w0};
    err = co_await pool->exec(kHitOne, std::move(params3));
  } else {
    int64_t w1 = keys[1].window.count();
    std::vector<db::Param> params4{keys[0].kind, keys[0].key, w0, keys[1].kind, keys[1].key, w1};
    err = co_await pool->exec(kHitTwo, std::move(params4));
  }
  if (err) co_return unavailable(err, "counting an attempt");
  co_return base::Error{};
}

// Deletes the row instead of zeroing it, so the next attempt opens a fresh window with hits 1.
base::Task<base::Error> Throttle::clear(std::string kind, std::string key) const {
  std::vector<db::Param> params5{kind, key};
  if (base::Error err =
          co_await pool->exec("DELETE FROM throttle_counts WHERE kind = $1 AND key = $2", std::move(params5)))
    co_return unavailable(err, "clearing attempt counts");
  co_return base::Error{};
}

base::Task<base::Result<int64_t>> Throttle::take(std::vector<ThrottleKey> keys) const {
  // Outside one to two keys nothing is counted and the wait is 0.
  if (keys.empty() || keys.size() > 2) co_return base::Result<int64_t>{0, {}};
  std::vector<db::Param> params;
  for (const ThrottleKey& k : keys) {
    params.emplace_back(k.kind);
    params.emplace_back(k.key);
    // The cast to int64_t matches the ::bigint cast of the window parameter.
    params.emplace_back(static_cast<int64_t>(k.window.count()));
    params.emplace_back(k.limit);
  }
  int64_t seconds = 0;
  // The SQL is rebuilt on each call from the key count, so one key and two keys produce different
  // placeholder sets.
  if (base::Error err = (co_await pool->query_row(take_sql(keys.size()), std::move(params))).scan(seconds))
    co_return base::Result<int64_t>{0, unavailable(err, "counting an attempt")};
  co_return base::Result<int64_t>{seconds, {}};
}

// Scans the ten columns of kTakeSignIn in order. These are the wait, the address's part of it, the
// key the name counts under, the name's hits, and the account fields. When the name finds no
// account, found is false, the id and generation are 0, the hash is empty and both flags are
// false.
base::Task<base::Result<Throttle::SignInTry>> Throttle::take_sign_in(std::string folded_name, int32_t name_limit,
                                                                   std::string address, int32_t address_limit,
                                                                   std::chrono::seconds window) const {
  // The parameter order fills $1 folded name, $2 name limit, $3 address, $4 address limit and $5
  // window seconds.
  std::vector<db::Param> params{folded_name, name_limit, address, address_limit, static_cast<int64_t>(window.count())};
  SignInTry t;
  SignInCandidate& a = t.account;
  if (base::Error err = (co_await pool->query_row(kTakeSignIn, std::move(params)))
                            .scan(t.wait, t.address_wait, t.name_key, t.name_hits, a.found, a.id, a.password_hash,
                                  a.session_generation, a.disabled, a.has_second_factor))
    co_return base::Result<SignInTry>{{}, unavailable(err, "counting a sign-in")};
  co_return base::Result<SignInTry>{std::move(t), {}};
}

// name_key is the key take_sign_in returned, such as "account:<id>". The name's row is deleted,
// while the address only loses one hit. This leaves the address's other failures counted.
base::Task<base::Error> Throttle::signed_in(std::string name_key, std::string address) const {
  std::vector<db::Param> params{name_key, address};
  if (base::Error err = co_await pool->exec(
          "WITH cleared AS (DELETE FROM throttle_counts WHERE kind = 'name' AND key = $1) "
          "UPDATE throttle_counts SET hits = hits - 1 WHERE kind = 'addr' AND key = $2 AND hits > 0",
          std::move(params)))
    co_return unavailable(err, "clearing attempt counts");
  co_return base::Error{};
}

// Runs one statement per key and stops at the first failure, so keys before it stay given back.
// The hits > 0 condition keeps a count from going below zero.
base::Task<base::Error> Throttle::release(std::vector<ThrottleKey> keys) const {
  for (ThrottleKey& k : keys) {
    std::vector<db::Param> params{k.kind, k.key};
    if (base::Error err = co_await pool->exec(
            "UPDATE throttle_counts SET hits = hits - 1 WHERE kind = $1 AND key = $2 AND hits > 0", std::move(params)))
      co_return unavailable(err, "giving back an attempt");
  }
  co_return base::Error{};
}

// Rounds up to whole minutes, with at least 1: 0 or less gives 1, 60 gives 1, 61 gives 2, and 901
// gives 16.
int64_t minutes_to_wait(int64_t seconds) { return seconds <= 0 ? 1 : (seconds + 59) / 60; }

}  // namespace models
