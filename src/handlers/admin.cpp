// The admin area's pages and actions.

#include "handlers/admin.h"

#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "base/log.h"
#include "handlers/activity_record.h"
#include "handlers/failure.h"
#include "handlers/mail_texts.h"
#include "handlers/render.h"
#include "handlers/validation.h"
#include "http/form.h"
#include "http/reply.h"
#include "http/url.h"
#include "mail/sender.h"
#include "models/errors.h"
#include "models/second_factors.h"
#include "models/tokens.h"

namespace handlers {
namespace {

// Admin actions one administrator may take within kActionWindow.
constexpr int32_t kMaxActions = 60;
// Together with kMaxActions: at most 60 confirmed actions per administrator in any 10 minutes,
// counted at the throttle in admin_member.
constexpr std::chrono::minutes kActionWindow{10};
// The longest search the list takes.
constexpr size_t kMaxSearch = 100;
// Rows of activity on a member's page.
constexpr int kMemberActivity = 50;

using Kind = models::ActivityKind;

// One action of a member's admin page. path is matched against the last part of the URL and
// against the "done" query value.
struct Action {
  std::string_view path;      // the last part of the action's path
  std::string_view button;    // its button
  std::string_view question;  // the confirmation's question, after which the user name follows
  std::string_view done;      // what the member's page says once it is done
  // Chooses whether the button and the confirmation show Action_Danger or Action_Plain.
  bool danger = false;
};

// The order here is the order in which the member page lists the buttons.
constexpr std::array<Action, 7> kActions = {
    Action{"resend-verification", "Send the verification link again",
           "Send a new link to confirm the address of", "A new verification link is on its way."},
    Action{"send-password-reset", "Send a password reset link", "Send a password reset link to",
           "A password reset link is on its way."},
    Action{"end-sign-ins", "End all sign-ins", "Sign out every browser of", "Every sign-in of the account has ended."},
    Action{"disable", "Disable the account", "Disable (no sign-in, every session ends) the account of",
           "The account is disabled and its sessions have ended.", true},
    Action{"enable", "Enable the account", "Let this account sign in again:", "The account is enabled again."},
    Action{"remove-second-factors", "Remove second factors",
           "Remove every second factor (authenticator app, recovery codes, passkeys) of",
           "The account's second factors are removed.", true},
    Action{"delete", "Delete the account", "Delete for good, with its customer at the payment service, the account of",
           "The account is deleted.", true},
};

// Every action has its count on the metrics page.
constexpr bool every_action_counted() {
  // Runs at compile time: each path must appear in AdminActionCounters::kActions, and both lists
  // must have the same size.
  for (const Action& a : kActions) {
    bool counted = false;
    for (std::string_view name : AdminActionCounters::kActions) counted = counted || name == a.path;
    if (!counted) return false;
  }
  return kActions.size() == AdminActionCounters::kActionCount;
}
// Adding an action without its counter stops the build here.
static_assert(every_action_counted(), "an admin action without its counter (handlers/admin_action_counters.h)");

// Linear search; unknown paths give nullptr, which callers answer with 404 or treat as no "done"
// message.
const Action* find_action(std::string_view path) {
  for (const Action& a : kActions)
    if (a.path == path) return &a;
  return nullptr;
}

// A positive id of at most 9 digits; 0 for anything else.
int32_t parse_id(std::string_view text) {
  // Nine digits keep the value below the largest int32_t. A leading zero rejects "0" and padded
  // forms such as "007", so 0 can mean "no id".
  if (text.empty() || text.size() > 9 || text[0] == '0') return 0;
  int32_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Trailing characters, as in "42x", make end stop short and give 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return id;
}

// The page of an administrator: signed in, with the admin link shown.
TemplateData admin_page_data(const SignedIn& who, std::string heading) {
  // Filled from who directly: the admin pages take only the account, the subscription and the
  // heading.
  TemplateData data;
  data.authenticated_user = who.id;
  data.account = who.member.account;
  data.active_subscription = who.member.active_subscription;
  data.heading = std::move(heading);
  return data;
}

void show(http::Response& w, const char* file, const TemplateData& data, int status = 200) {
  PageSet page;
  // When the template cannot be parsed, parse_or_fail decides the answer and nothing more is
  // written.
  if (!parse_or_fail(w, file, page)) return;
  // The status is written only when it is not 200, and always before the page body.
  if (status != 200) w.write_header(status);
  execute_or_fail(w, page, data);
}

// Whether who may use the admin area. When not, the answer is written: 404 for a member who is
// no administrator, a 403 page asking for two-step sign-in for an administrator without a second
// factor.
base::Task<bool> admin_gate(const App& app, const SignedIn& who, http::Response& w) {
  // Without an admin_members store every member gets 404, as for an unknown page.
  if (!app.admin_members) {
    http::not_found_reply(w);
    co_return false;
  }
  auto gate = co_await app.admin_members->gate(who.id);
  // An unknown account and a non-administrator both get the same 404, so the area looks like a
  // page that does not exist.
  if (gate.err == models::ErrNoRecord || (!gate.err && !gate.value.is_admin)) {
    http::not_found_reply(w);
    co_return false;
  }
  if (gate.err) {
    answer_failure(w, "Opening the admin area", gate.err);
    co_return false;
  }
  // An administrator without a second factor gets a 403 page, not the area.
  if (!gate.value.second_factor) {
    TemplateData data = admin_page_data(who, "Turn on two-step sign-in first");
    show(w, "admin_gate.html", data, 403);
    co_return false;
  }
  co_return true;
}

// "1734300000000000.42" (join time in microseconds, id) into the query's keyset; false when
// malformed.
bool parse_after(std::string_view text, models::MembersQuery& q) {
  size_t dot = text.find('.');
  // The split is at the first dot and the whole text is capped at 40 characters. The part after
  // the dot goes through parse_id, so "12.07" or "12.0" is refused.
  if (dot == std::string_view::npos || text.size() > 40) return false;
  std::string_view micros = text.substr(0, dot);
  int64_t created = 0;
  auto [end, ec] = std::from_chars(micros.data(), micros.data() + micros.size(), created);
  if (ec != std::errc() || end != micros.data() + micros.size()) return false;
  int32_t id = parse_id(text.substr(dot + 1));
  if (id == 0) return false;
  // Both parts are set only once both have parsed; a malformed value leaves q untouched.
  q.after_created = created;
  q.after_id = id;
  return true;
}

// Each parameter ends with '&', and pop_back removes either the last '&' or, with no parameters,
// the '?', so an empty query gives "/admin/members". Only the search is escaped; state has already
// passed is_subscription_filter.
std::string list_url(const models::MembersQuery& q, std::string_view after) {
  std::string url = "/admin/members?";
  if (!q.search.empty()) url += "q=" + http::query_escape(q.search) + "&";
  if (!q.state.empty()) url += "state=" + q.state + "&";
  if (q.oldest_first) url += "sort=oldest&";
  if (!after.empty()) url += "after=" + std::string(after) + "&";
  url.pop_back();
  return url;
}

std::string readable(std::chrono::system_clock::time_point t) { return utc_text(t, "%Y-%m-%d %H:%M UTC"); }

}  // namespace

base::Task<void> admin_home(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  // Awaited into a named value: GCC 12 destroys the awaited task twice inside `if (!co_await ...)`.
  const bool allowed = co_await admin_gate(app, who, w);
  if (!allowed) co_return;
  http::redirect_reply(w, r, "/admin/members", 303);
}

base::Task<void> admin_members(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  // Awaited into a named value: GCC 12 destroys the awaited task twice inside `if (!co_await ...)`.
  const bool allowed = co_await admin_gate(app, who, w);
  if (!allowed) co_return;
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  models::MembersQuery q;
  q.search = form.get("q");
  // A search that is too long or holds a NUL byte is dropped, and the list is shown unfiltered
  // rather than refused.
  if (q.search.size() > kMaxSearch || q.search.find('\0') != std::string::npos) q.search.clear();
  q.state = form.get("state");
  // An unknown state filter becomes no filter, shown as "any".
  if (!models::is_subscription_filter(q.state)) q.state.clear();
  q.oldest_first = form.get("sort") == "oldest";
  std::string after = form.get("after");
  // A malformed keyset is ignored and the first page is listed.
  if (!after.empty() && !parse_after(after, q)) after.clear();

  auto page = co_await app.admin_members->list(q);
  if (page.err) co_return answer_failure(w, "Listing members", page.err);

  TemplateData data = admin_page_data(who, "Members");
  // The id comes from the redirect after a delete; parse_id lets only a number back onto the page.
  if (int32_t deleted = parse_id(form.get("deleted")); deleted != 0)
    data.values["Deleted"] = "Account " + std::to_string(deleted) + " is deleted.";
  data.values["Search"] = q.search;
  // The page marks one option: "Selected_" followed by the state, or "Selected_any".
  data.values["Selected_" + (q.state.empty() ? std::string("any") : q.state)] = "yes";
  data.values[q.oldest_first ? "SortOldest" : "SortNewest"] = "yes";
  // after_id is non-zero only after a keyset has parsed, so FirstPage appears only past the first
  // page.
  if (q.after_id != 0) data.values["FirstPage"] = list_url(q, "");
  auto& rows = data.lists["Members"];
  for (const models::MemberListRow& m : page.value.rows) {
    rows.push_back({{"Member_ID", std::to_string(m.id)},
                    {"Member_Username", m.username},
                    {"Member_Name", m.firstname + " " + m.lastname},
                    {"Member_Email", m.email},
                    {"Member_Joined", readable(m.created)},
                    {"Member_Status", m.subscription_status.empty() ? "none" : m.subscription_status},
                    {"Member_Disabled", m.disabled ? "disabled" : ""},
                    {"Member_Admin", m.is_admin ? "administrator" : ""}});
  }
  if (page.value.rows.empty()) data.values["NoMembers"] = "yes";
  else data.values["HasMembers"] = "yes";
  if (page.value.more) {
    const models::MemberListRow& last = page.value.rows.back();
    // The next keyset is the last row's join time in microseconds, a dot and its id: the form
    // parse_after reads back.
    data.values["NextPage"] = list_url(q, std::to_string(last.created_micros) + "." + std::to_string(last.id));
  }
  show(w, "admin_members.html", data);
}

namespace {

// Where the member is signed in (the list Browsers, or NoBrowsers / BrowsersUnavailable).
base::Task<void> add_browsers(const App& app, int32_t id, TemplateData& data) {
  // Without a sign_ins store none of the Browsers values is set.
  if (!app.sign_ins) co_return;
  auto listed = co_await app.sign_ins->list(id, app.session_lifetime);
  if (listed.err) {
    log_failure("Listing the sign-ins of account " + std::to_string(id) + " for the admin area", listed.err);
    data.values["BrowsersUnavailable"] = "yes";
    co_return;
  }
  if (listed.value.empty()) data.values["NoBrowsers"] = "yes";
  auto& rows = data.lists["Browsers"];
  for (const models::SignInRecord& s : listed.value) {
    rows.push_back({{"Browser_Name", s.browser},
                    {"Browser_Address", s.address},
                    {"Browser_Since", readable(s.created)},
                    {"Browser_LastSeen", readable(s.last_seen)},
                    {s.second_factor ? "Browser_SecondFactor" : "Browser_PasswordOnly", "yes"}});
  }
  if (!rows.empty()) data.values["HasBrowsers"] = "yes";
}

// The member's page, with done's message when an action was just taken.
base::Task<void> show_member(const App& app, const SignedIn& who, http::Response& w, int32_t id, std::string_view done) {
  auto detail = co_await app.admin_members->detail(id);
  // An id with no account gets 404, like an unknown page.
  if (detail.err == models::ErrNoRecord) co_return http::not_found_reply(w);
  if (detail.err) co_return answer_failure(w, "Reading a member for the admin area", detail.err);
  const models::MemberDetail& m = detail.value;
  TemplateData data = admin_page_data(who, "Member " + m.username);
  auto& v = data.values;
  v["Member_ID"] = std::to_string(m.id);
  v["Member_Username"] = m.username;
  v["Member_Firstname"] = m.firstname;
  v["Member_Lastname"] = m.lastname;
  v["Member_Email"] = m.email;
  // Verified or unverified is only marked when the account has an address.
  if (!m.email.empty()) v[m.email_verified ? "Member_EmailVerified" : "Member_EmailUnverified"] = "yes";
  v["Member_PendingEmail"] = m.pending_email;
  v["Member_Joined"] = readable(m.created);
  v["Member_SecondFactor"] = m.second_factor ? "on" : "off";
  v["Member_Passkeys"] = std::to_string(m.passkeys);
  if (m.is_admin) v["Member_Admin"] = "yes";
  // A disabled account shows when it was disabled, an enabled one just "yes".
  v[m.disabled ? "Member_Disabled" : "Member_Enabled"] = m.disabled ? readable(m.disabled_at) : "yes";
  if (!m.subscription_status.empty()) {
    v["Member_SubscriptionStatus"] = m.subscription_status;
    v["Member_Plan"] = m.plan;
    v["Member_PeriodEnd"] = readable(m.current_period_end);
    if (m.cancel_at_period_end) v["Member_CancelAtPeriodEnd"] = "yes";
  } else {
    v["Member_NoSubscription"] = "yes";
  }
  if (!m.stripe_id.empty()) {
    v["Member_StripeID"] = m.stripe_id;
    // The customer id is escaped before it goes into the dashboard link.
    v["Member_StripeURL"] = "https://dashboard.stripe.com/customers/" + http::query_escape(m.stripe_id);
  }
  // Empty when no action was just taken.
  v["Done"] = std::string(done);
  auto& actions = data.lists["Actions"];
  for (const Action& a : kActions) {
    // Only the one of disable and enable that applies.
    if ((a.path == "disable" && m.disabled) || (a.path == "enable" && !m.disabled)) continue;
    actions.push_back({{"Action_Path", std::string(a.path)},
                       {"Action_Button", std::string(a.button)},
                       {a.danger ? "Action_Danger" : "Action_Plain", "yes"}});
  }
  // These are activity rows for the admin page (kMemberActivity, 50), so add_recent_activity reads
  // them without the member cache.
  co_await add_browsers(app, m.id, data);
  co_await add_recent_activity(app, m.id, kMemberActivity, data);
  show(w, "admin_member.html", data);
}

// Takes the action on account id; gives the error to log, or sets refused to the words the
// administrator sees when it cannot be taken.
base::Task<base::Error> take_action(const App& app, const SignedIn& who, http::Request& r, const Action& action,
                                    const models::MemberDetail& m, std::string& refused) {
  // Three outcomes: an error to answer as a failure; refused set with no error; or neither,
  // meaning done. Refusals come first in each branch, so a refused action changes nothing and
  // records nothing.
  const int32_t id = m.id;
  if (action.path == "resend-verification") {
    // A pending new address comes first, then the current address if it is unverified; a verified
    // account with nothing pending is refused.
    std::string address = !m.pending_email.empty() ? m.pending_email : (m.email_verified ? "" : m.email);
    if (address.empty()) {
      refused = "The account has no address waiting to be confirmed.";
      co_return base::Error{};
    }
    auto token = models::new_token();
    if (token.err) co_return token.err;
    models::TokenMail t{token.value.hash, verify_mail(app.baseurl, address, token.value.token, !m.pending_email.empty())};
    auto queued = co_await app.tokens->send_verification(id, std::move(t));
    if (queued.err) co_return queued.err;
    // false from the store means a link went out within the last minute; no new one is queued.
    if (!queued.value) {
      refused = "A link went to the account less than a minute ago. Please wait a minute.";
      co_return base::Error{};
    }
    if (app.mailer) app.mailer->wake();
    co_await record_activity(app, r, id, Kind::admin_sent_verification, who.id);
  } else if (action.path == "send-password-reset") {
    if (m.email.empty()) {
      refused = "The account has no address to send the link to.";
      co_return base::Error{};
    }
    auto token = models::new_token();
    if (token.err) co_return token.err;
    models::TokenMail t{token.value.hash, reset_mail(app.baseurl, m.email, token.value.token)};
    // The reset is requested by address, as a member's own reset would be.
    auto queued = co_await app.tokens->request_reset(m.email, std::move(t));
    if (queued.err) co_return queued.err;
    if (!queued.value) {
      refused = "A link went to the account less than a minute ago. Please wait a minute.";
      co_return base::Error{};
    }
    if (app.mailer) app.mailer->wake();
    co_await record_activity(app, r, id, Kind::admin_sent_password_reset, who.id);
  } else if (action.path == "end-sign-ins") {
    auto ended = co_await app.users->end_all_sessions(id);
    if (ended.err) co_return ended.err;
    co_await record_activity(app, r, id, Kind::admin_ended_sign_ins, who.id);
  } else if (action.path == "disable" || action.path == "enable") {
    const bool disable = action.path == "disable";
    // An administrator may enable their own account but not disable it.
    if (disable && id == who.id) {
      refused = "You cannot disable your own account.";
      co_return base::Error{};
    }
    auto changed = co_await app.admin_members->set_disabled(id, disable);
    if (changed.err) co_return changed.err;
    // Activity is recorded only when set_disabled reports that the state changed.
    if (changed.value)
      co_await record_activity(app, r, id, disable ? Kind::account_disabled : Kind::account_enabled, who.id);
  } else if (action.path == "remove-second-factors") {
    // Without a second-factor store this is an error answered as a failure, not a refusal.
    if (!app.second_factors) co_return models::ErrUnavailable.because("second factors are not kept by this server");
    auto removed = co_await app.second_factors->remove_all(id);
    if (removed.err) co_return removed.err;
    // The detail records how many factors were removed, as a JSON object.
    const std::string detail = "{\"removed\": " + std::to_string(removed.value) + "}";
    co_await record_activity(app, r, id, Kind::admin_removed_second_factors, who.id, detail);
  } else if (action.path == "delete") {
    // Deleting one's own account here is refused and pointed to the account page.
    if (id == who.id) {
      refused = "Delete your own account from your account page.";
      co_return base::Error{};
    }
    base::log::print("Deleting account with id ", id, " for administrator ", who.id);
    if (base::Error err = co_await app.users->delete_account(id)) co_return err;
    // The account is gone: the row names it by number only.
    const std::string detail = "{\"account\": " + std::to_string(id) + "}";
    // The row is recorded on account 0, with the deleted id kept in the detail.
    co_await record_activity(app, r, 0, Kind::admin_deleted_account, who.id, detail);
  }
  co_return base::Error{};
}

}  // namespace

base::Task<void> admin_member(const App& app, const SignedIn& who, http::Response& w, http::Request& r) {
  // Awaited into a named value: GCC 12 destroys the awaited task twice inside `if (!co_await ...)`.
  const bool allowed = co_await admin_gate(app, who, w);
  if (!allowed) co_return;
  // rest is "42" for the member page or "42/disable" for an action.
  std::string_view rest = std::string_view(r.path).substr(std::string_view("/admin/members/").size());
  size_t slash = rest.find('/');
  // Without a slash, substr(0, npos) takes all of rest as the id.
  int32_t id = parse_id(rest.substr(0, slash));
  const Action* action = slash == std::string_view::npos ? nullptr : find_action(rest.substr(slash + 1));
  // A bad id, or a last part that names no action, gets 404.
  if (id == 0 || (slash != std::string_view::npos && !action)) co_return http::not_found_reply(w);

  if (!action) {
    // The member page answers only GET and HEAD, and a 405 names them in Allow.
    if (r.method != "GET" && r.method != "HEAD") {
      w.headers.set("Allow", "GET, HEAD");
      co_return http::error_reply(w, "Method Not Allowed", 405);
    }
    http::Form form;
    if (!read_form(w, r, form)) co_return;
    std::string_view done;
    // "done" is looked up among the actions, so only their own texts reach the page and never what
    // the query says.
    if (const Action* a = find_action(form.get("done"))) done = a->done;
    co_return co_await show_member(app, who, w, id, done);
  }
  if (r.method != "POST") {
    // Opening an action's URL in the browser leads back to the member page; other methods get 405.
    if (r.method == "GET" || r.method == "HEAD") co_return http::redirect_reply(w, r, "/admin/members/" + std::to_string(id), 303);
    w.headers.set("Allow", "POST");
    co_return http::error_reply(w, "Method Not Allowed", 405);
  }
  http::Form form;
  if (!read_form(w, r, form)) co_return;
  // The account is read before the confirmation page so the page can name it; a missing account
  // gets 404 here as well.
  auto detail = co_await app.admin_members->detail(id);
  if (detail.err == models::ErrNoRecord) co_return http::not_found_reply(w);
  if (detail.err) co_return answer_failure(w, "Reading a member for the admin area", detail.err);
  const models::MemberDetail& m = detail.value;

  TemplateData data = admin_page_data(who, std::string(action->button));
  data.values["Member_ID"] = std::to_string(id);
  data.values["Member_Username"] = m.username;
  data.values["Action_Path"] = std::string(action->path);
  data.values["Action_Button"] = std::string(action->button);
  data.values["Action_Question"] = std::string(action->question);
  data.values[action->danger ? "Action_Danger" : "Action_Plain"] = "yes";
  // The first POST only shows the question, and the action runs on a POST whose body carries
  // confirm=yes.
  if (form.body_get("confirm") != "yes") co_return show(w, "admin_confirm.html", data);

  // The key is per administrator. Every confirmed attempt is counted before it runs, refusals and
  // failures included.
  std::vector<models::ThrottleKey> counted = {{"admin", std::to_string(who.id), kMaxActions, kActionWindow}};
  auto wait = co_await app.throttle->take(counted);
  if (wait.err) co_return answer_failure(w, "Counting an admin action", wait.err);
  // A positive wait refuses the action with 429 and the wait in minutes.
  if (wait.value > 0) {
    data.form_errors["generic"] = "Too many admin actions in a short time. Try again in " +
                                  std::to_string(models::minutes_to_wait(wait.value)) + " minutes.";
    co_return show(w, "admin_confirm.html", data, 429);
  }
  std::string refused;
  base::Error action_err = co_await take_action(app, who, r, *action, m, refused);
  // The member's next request sees the change at once, announced or not.
  if (app.member_cache) app.member_cache->forget(m.id);
  if (base::Error err = action_err) {
    // A failed payment-service delete is shown on the confirmation page with 503 and is not
    // answered as a server failure.
    if (err == models::ErrPaymentFailed) {
      log_failure("An admin action failed", err);
      data.form_errors["generic"] = "The payment service could not delete the customer, so nothing was deleted. Please try again in a moment.";
      co_return show(w, "admin_confirm.html", data, 503);
    }
    co_return answer_failure(w, "An admin action (" + std::string(action->path) + ") on account " + std::to_string(id), err);
  }
  if (!refused.empty()) {
    data.form_errors["generic"] = refused;
    // A refusal comes back on the confirmation page with 409.
    co_return show(w, "admin_confirm.html", data, 409);
  }
  // Only successful actions are counted on the metrics page.
  if (app.admin_action_counters) app.admin_action_counters->record(action->path);
  // After a delete the member page would be 404, so the list is shown with the deleted id.
  if (action->path == "delete") co_return http::redirect_reply(w, r, "/admin/members?deleted=" + std::to_string(id), 303);
  // The member page shows the action's done message by looking up this path.
  http::redirect_reply(w, r, "/admin/members/" + std::to_string(id) + "?done=" + std::string(action->path), 303);
}

}  // namespace handlers
