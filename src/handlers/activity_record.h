#pragma once
// Recording what happens to accounts from the requests that make it happen: the client address
// (as TRUSTED_PROXIES allows) and the browser description of the request go with each event. A
// row that cannot be written is logged; the flow that caused it goes on. Nothing is recorded
// when the app has no activity record.

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>
#include <string>
#include <string_view>

#include "base/task.h"
#include "handlers/app.h"
#include "handlers/template_data.h"
#include "http/request.h"
#include "models/activity.h"

namespace handlers {

// Appends the event of kind on account_id caused by r; actor_id is the administrator acting (0:
// the member or nobody), detail a JSON object. The views must outlive the call.
base::Task<void> record_activity(const App& app, const http::Request& r, int32_t account_id, models::ActivityKind kind,
                                 int32_t actor_id = 0, std::string_view detail = "{}");

// The statement of record_activity for a name no account has: nothing is recorded, at the cost
// of recording it.
base::Task<void> record_activity_for_nobody(const App& app, const http::Request& r, models::ActivityKind kind);

// The same for the account whose address is email.
base::Task<void> record_activity_by_email(const App& app, const http::Request& r, std::string_view email,
                                          models::ActivityKind kind);

// Rows of the activity record as a page's list (the section Activity): Activity_When,
// Activity_What, Activity_Where (client address), Activity_Browser, Activity_By (the acting
// administrator's user name).
std::vector<std::map<std::string, std::string>> activity_list(const std::vector<models::ActivityRow>& rows);

// Adds the account's latest `limit` rows to data as the list Activity with the value HasActivity,
// or the value NoActivity when there are none, or the value ActivityUnavailable (logged) when
// they cannot be read.
base::Task<void> add_recent_activity(const App& app, int32_t account_id, int limit, TemplateData& data);
// The list from rows read already (a failed read is logged and says so on the page).
void fill_recent_activity(const base::Result<models::RecentActivity>& rows, TemplateData& data);

// A JSON string literal of text (quoted, escaped), for activity details.
std::string json_string(std::string_view text);

}  // namespace handlers
