/*
 * Builds activity events from requests and hands them to app.activity. It also reads an account's
 * recent events back into page values. event_of is shared by the three recorders, which differ
 * only in how the account is named: by id, by nobody (account and actor 0), or by email. Each
 * recorder does nothing when app.activity is absent, and only logs a failed write.
 * add_recent_activity reads through the member cache only for the account page's list length, and
 * fill_recent_activity and activity_list turn the result into template values. json_string builds
 * the quoted strings that details are made of.
 */
#include "handlers/activity_record.h"

#include <cstdio>

#include "handlers/account_page.h"
#include "handlers/browser_name.h"
#include "handlers/member_cache_read.h"
#include "handlers/failure.h"
#include "handlers/render.h"
#include "http/client_address.h"

namespace handlers {

namespace {

models::ActivityEvent event_of(const App& app, const http::Request& r, int32_t account_id, models::ActivityKind kind,
                               int32_t actor_id, std::string_view detail) {
  models::ActivityEvent e;
  e.account_id = account_id;
  e.kind = kind;
  // The address comes from http::client_address given app.proxies, so forwarding headers count
  // only as far as the proxies allow.
  e.client_address = http::client_address(r, app.proxies);
  const std::string* agent = r.headers.get("User-Agent");
  // A request without User-Agent gives browser_name an empty view.
  e.browser = browser_name(agent ? std::string_view(*agent) : std::string_view());
  e.actor_id = actor_id;
  e.detail = std::string(detail);
  return e;
}

}  // namespace

base::Task<void> record_activity(const App& app, const http::Request& r, int32_t account_id, models::ActivityKind kind,
                                 int32_t actor_id, std::string_view detail) {
  if (!app.activity) co_return;
  models::ActivityEvent e = event_of(app, r, account_id, kind, actor_id, detail);
  if (base::Error err = co_await app.activity->record(std::move(e))) log_failure("Recording activity", err);
}

base::Task<void> record_activity_for_nobody(const App& app, const http::Request& r, models::ActivityKind kind) {
  if (!app.activity) co_return;
  // Nobody is account 0 with actor 0 and an empty JSON object as detail.
  if (base::Error err = co_await app.activity->record_for_nobody(event_of(app, r, 0, kind, 0, "{}")))
    log_failure("Recording activity", err);
}

base::Task<void> record_activity_by_email(const App& app, const http::Request& r, std::string_view email,
                                          models::ActivityKind kind) {
  if (!app.activity) co_return;
  models::ActivityEvent e = event_of(app, r, 0, kind, 0, "{}");
  // The view is copied into a string that record_by_email takes over.
  std::string address(email);
  if (base::Error err = co_await app.activity->record_by_email(std::move(address), std::move(e)))
    log_failure("Recording activity", err);
}

std::vector<std::map<std::string, std::string>> activity_list(const std::vector<models::ActivityRow>& rows) {
  std::vector<std::map<std::string, std::string>> out;
  for (const models::ActivityRow& row : rows) {
    // Times are shown in UTC to the minute; the acting administrator's name goes into Activity_By.
    out.push_back({{"Activity_When", utc_text(row.at, "%Y-%m-%d %H:%M UTC")},
                   {"Activity_What", models::activity_kind_text(row.kind)},
                   {"Activity_Where", row.client_address},
                   {"Activity_Browser", row.browser},
                   {"Activity_By", row.actor}});
  }
  return out;
}

namespace {

// The latest limit events of the account, as the member cache keeps them.
base::Task<base::Result<models::RecentActivity>> recent_activity(const App& app, int32_t account_id, int limit) {
  auto rows = co_await app.activity->recent(account_id, limit);
  // The result carries limit, and rows.value is taken even when err is set; the err travels
  // alongside it.
  co_return base::Result<models::RecentActivity>{models::RecentActivity{limit, std::move(rows.value)}, rows.err};
}

}  // namespace

base::Task<void> add_recent_activity(const App& app, int32_t account_id, int limit, TemplateData& data) {
  if (!app.activity) co_return;
  // The cache keeps the account page's list; other lengths are read.
  models::MemberCache* cache = limit == kAccountPageActivity ? app.member_cache : nullptr;
  fill_recent_activity(co_await read_through(cache, account_id, recent_activity(app, account_id, limit)), data);
}

void fill_recent_activity(const base::Result<models::RecentActivity>& rows, TemplateData& data) {
  // A failed read sets only ActivityUnavailable: no list and neither HasActivity nor NoActivity.
  if (rows.err) {
    log_failure("Reading the recent activity", rows.err);
    data.values["ActivityUnavailable"] = "yes";
    return;
  }
  // An empty result still sets an empty Activity list, beside NoActivity.
  data.values[rows.value.rows.empty() ? "NoActivity" : "HasActivity"] = "yes";
  data.lists["Activity"] = activity_list(rows.value.rows);
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The unsigned copy matters where char is signed: bytes from 0x80 up would be negative and
    // pass the < 0x20 test.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace handlers
