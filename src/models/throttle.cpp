#include "models/throttle.h"

#include "models/errors.h"
#include "models/usermodel.h"

namespace models {
namespace {

constexpr const char* kWaitOne =
    "SELECT COALESCE(MAX(CEIL(EXTRACT(EPOCH FROM window_ends_at - now()))), 0)::bigint "
    "FROM throttle_counts WHERE window_ends_at > now() AND kind = $1 AND key = $2 AND hits >= $3";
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
constexpr const char* kHitOne =
    "WITH purged AS (DELETE FROM throttle_counts WHERE ctid = ANY(ARRAY("
    "SELECT ctid FROM throttle_counts WHERE window_ends_at <= now() AND NOT (kind = $1 AND key = $2) "
    "LIMIT 100))) "
    "INSERT INTO throttle_counts (kind, key, hits, window_ends_at) "
    "VALUES ($1, $2, 1, now() + $3::bigint * interval '1 second')" UPSERT_TAIL;
constexpr const char* kHitTwo =
    "WITH purged AS (DELETE FROM throttle_counts WHERE ctid = ANY(ARRAY("
    "SELECT ctid FROM throttle_counts WHERE window_ends_at <= now() AND NOT (kind = $1 AND key = $2) "
    "AND NOT (kind = $4 AND key = $5) LIMIT 100))) "
    "INSERT INTO throttle_counts (kind, key, hits, window_ends_at) "
    "VALUES ($1, $2, 1, now() + $3::bigint * interval '1 second'), "
    "($4, $5, 1, now() + $6::bigint * interval '1 second')" UPSERT_TAIL;
#undef UPSERT_TAIL

}  // namespace

base::Task<base::Result<int64_t>> Throttle::Wait(std::vector<ThrottleKey> keys) const {
  if (keys.empty() || keys.size() > 2) co_return base::Result<int64_t>{0, {}};
  int64_t seconds = 0;
  base::Error err;
  if (keys.size() == 1) {
    std::vector<db::Param> params1{keys[0].kind, keys[0].key, keys[0].limit};
    err = (co_await DB->query_row(kWaitOne, std::move(params1))).scan(seconds);
  } else {
    std::vector<db::Param> params2{keys[0].kind, keys[0].key, keys[0].limit, keys[1].kind,
                                             keys[1].key, keys[1].limit};
    err = (co_await DB->query_row(kWaitTwo, std::move(params2)))
              .scan(seconds);
  }
  if (err) co_return base::Result<int64_t>{0, unavailable(err, "reading attempt counts")};
  co_return base::Result<int64_t>{seconds, {}};
}

base::Task<base::Error> Throttle::Hit(std::vector<ThrottleKey> keys) const {
  if (keys.empty() || keys.size() > 2) co_return base::Error{};
  int64_t w0 = keys[0].window.count();
  base::Error err;
  if (keys.size() == 1) {
    std::vector<db::Param> params3{keys[0].kind, keys[0].key, w0};
    err = co_await DB->exec(kHitOne, std::move(params3));
  } else {
    int64_t w1 = keys[1].window.count();
    std::vector<db::Param> params4{keys[0].kind, keys[0].key, w0, keys[1].kind, keys[1].key, w1};
    err = co_await DB->exec(kHitTwo, std::move(params4));
  }
  if (err) co_return unavailable(err, "counting an attempt");
  co_return base::Error{};
}

base::Task<base::Error> Throttle::Clear(std::string kind, std::string key) const {
  std::vector<db::Param> params5{kind, key};
  if (base::Error err =
          co_await DB->exec("DELETE FROM throttle_counts WHERE kind = $1 AND key = $2", std::move(params5)))
    co_return unavailable(err, "clearing attempt counts");
  co_return base::Error{};
}

int64_t minutes_to_wait(int64_t seconds) { return seconds <= 0 ? 1 : (seconds + 59) / 60; }

}  // namespace models
