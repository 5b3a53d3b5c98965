#include "models/member_export.h"

#include <string_view>
#include <utility>

#include "models/errors.h"
#include "models/user_model.h"

namespace models {
namespace {

// A time as JSON shows it: UTC, to the second ("2026-12-16T11:40:29Z"); null stays null.
std::string utc(std::string_view column) {
  return "to_char(" + std::string(column) + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";
}

// The rows of `select` (which gives one json column `j`) as a JSON array, [] when none.
std::string array_of(const std::string& select) {
  return "coalesce((SELECT json_agg(x.j ORDER BY x.n) FROM (" + select + ") x), '[]'::json)";
}

// What each kind of mail was, in words of the site's own (mails sent before the sender kept
// subjects have none).
constexpr std::pair<std::string_view, std::string_view> kMailKinds[] = {
    {"password_reset", "Password reset link"},
    {"verify_email", "Link to confirm an address"},
    {"email_change_notice", "Notice that the account's address is being changed"},
    {"payment_failed", "Notice that a payment failed"},
    {"trial_ends", "Notice that the trial ends soon"},
    {"notice_new_browser", "Security notice: a sign-in from a new browser"},
    {"notice_password_changed", "Security notice: the password was changed"},
    {"notice_password_reset", "Security notice: the password was reset"},
    {"notice_second_factor_on", "Security notice: two-step sign-in was turned on"},
    {"notice_second_factor_off", "Security notice: two-step sign-in was turned off"},
    {"notice_recovery_code_used", "Security notice: a recovery code was used"},
    {"notice_recovery_codes_renewed", "Security notice: new recovery codes were made"},
    {"notice_passkey_added", "Security notice: a passkey was added"},
    {"notice_sign_in_limit", "Security notice: sign-ins were held back after wrong passwords"},
};

// A SQL string literal of text.
std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The description of the outbox row o's kind, or null for a kind not in kMailKinds.
std::string mail_about() {
  std::string values;
  for (const auto& [kind, about] : kMailKinds)
    values += (values.empty() ? "(" : ", (") + literal(kind) + ", " + literal(about) + ")";
  return "(SELECT d.about FROM (VALUES " + values + ") AS d (kind, about) WHERE d.kind = o.kind)";
}

// $1: the account id. Each list is numbered (n) newest first and cut to its bound, then
// aggregated in that order.
std::string export_sql() {
  const std::string activity = array_of(
      "SELECT row_number() OVER (ORDER BY v.at DESC, v.id DESC) AS n, json_build_object("
      "'at', " + utc("v.at") + ", 'kind', v.kind, 'address', v.client_address, 'browser', v.browser, "
      "'by', b.username, 'detail', v.detail) AS j "
      "FROM activity v LEFT JOIN accounts b ON b.id = v.actor_id WHERE v.account_id = $1 "
      "ORDER BY v.at DESC, v.id DESC LIMIT " + std::to_string(kExportActivityRows));
  const std::string sign_ins = array_of(
      "SELECT row_number() OVER (ORDER BY s.last_seen DESC, s.created DESC) AS n, json_build_object("
      "'created', " + utc("s.created") + ", 'last_seen', " + utc("s.last_seen") + ", 'address', s.address, "
      "'browser', s.browser, 'second_factor', s.second_factor) AS j "
      "FROM sign_ins s WHERE s.account_id = $1 ORDER BY s.last_seen DESC, s.created DESC LIMIT " +
      std::to_string(kExportSignInRows));
  const std::string subscriptions = array_of(
      "SELECT row_number() OVER (ORDER BY s.id DESC) AS n, json_build_object("
      "'subscription_id', s.stripe_subscription_id, 'checkout_id', s.stripe_checkout_id, 'status', s.status, "
      "'plan', s.plan, 'current_period_end', " + utc("s.current_period_end") + ", "
      "'cancel_at_period_end', s.cancel_at_period_end) AS j "
      "FROM subscriptions s WHERE s.account_id = $1 ORDER BY s.id DESC LIMIT " + std::to_string(kExportSubscriptionRows));
  // Only public parts: never the credential's key or its id.
  const std::string passkeys = array_of(
      "SELECT row_number() OVER (ORDER BY p.created_at DESC, p.id DESC) AS n, json_build_object("
      "'name', p.name, 'created', " + utc("p.created_at") + ", 'last_used', " + utc("p.last_used_at") + ", "
      "'transports', to_json(string_to_array(p.transports, ' ')), 'backup_eligible', p.backup_eligible, "
      "'backed_up', p.backed_up) AS j "
      "FROM passkeys p WHERE p.account_id = $1 ORDER BY p.created_at DESC, p.id DESC");
  // Mail to the account's address in any letter case, and the links sent to the address it is
  // changing to (the kind the verification link is queued as): what each was, and its subject
  // while the outbox keeps it; never a body (it held a link).
  const std::string mails = array_of(
      "SELECT row_number() OVER (ORDER BY o.created_at DESC, o.id DESC) AS n, json_build_object("
      "'created', " + utc("o.created_at") + ", 'to', o.recipient, 'kind', o.kind, 'about', " + mail_about() + ", "
      "'subject', nullif(o.subject, ''), "
      "'state', CASE WHEN o.sent_at IS NOT NULL THEN 'sent' WHEN o.gave_up_at IS NOT NULL THEN 'not_sent' "
      "ELSE 'waiting' END, 'sent', " + utc("o.sent_at") + ") AS j "
      "FROM outbox o WHERE o.created_at > now() - interval '" + std::to_string(kExportMailDays) + " days' AND ("
      "(a.email <> '' AND lower(o.recipient) = lower(a.email)) OR "
      "(a.pending_email <> '' AND lower(o.recipient) = lower(a.pending_email) AND o.kind = 'verify_email')) "
      "ORDER BY o.created_at DESC, o.id DESC LIMIT " + std::to_string(kExportMailRows));
  const std::string addresses = array_of(
      "SELECT 1 AS n, json_build_object('address', a.email, 'state', 'current', 'verified', a.email_verified) AS j "
      "WHERE a.email <> '' UNION ALL "
      "SELECT 2, json_build_object('address', a.pending_email, 'state', 'pending', 'verified', false) "
      "WHERE a.pending_email <> ''");
  const std::string account =
      "json_build_object('id', a.id, 'username', a.username, 'first_name', a.firstname, 'last_name', a.lastname, "
      "'addresses', " + addresses + ", 'created', " + utc("a.created") + ", "
      "'stripe_customer_id', nullif(a.stripe_id, ''), "
      "'second_factor', EXISTS (SELECT 1 FROM account_totp t WHERE t.account_id = a.id) OR "
      "EXISTS (SELECT 1 FROM passkeys p WHERE p.account_id = a.id), "
      "'authenticator_app_since', (SELECT " + utc("t.enabled_at") + " FROM account_totp t WHERE t.account_id = a.id), "
      "'recovery_codes_left', (SELECT count(*) FROM recovery_codes r WHERE r.account_id = a.id AND r.used_at IS NULL), "
      "'disabled', a.disabled_at IS NOT NULL, 'disabled_since', " + utc("a.disabled_at") + ", "
      "'administrator', a.is_admin)";
  return "SELECT json_build_object('format', '" + std::string(kExportFormat) + "', 'exported', " + utc("now()") +
         ", 'account', " + account + ", 'subscriptions', " + subscriptions + ", 'sign_ins', " + sign_ins +
         ", 'passkeys', " + passkeys + ", 'activity', " + activity + ", 'mails', " + mails +
         ")::text FROM accounts a WHERE a.id = $1";
}

}  // namespace

base::Task<base::Result<std::string>> MemberExport::document(int32_t id) const {
  using Out = base::Result<std::string>;
  static const std::string sql = export_sql();
  std::string json;
  base::Error err = (co_await pool->query_row(sql, db::args(id))).scan(json);
  if (err == db::ErrNoRows) co_return Out{{}, ErrNoRecord};
  if (err) co_return Out{{}, unavailable(err, "reading the data of account " + std::to_string(id))};
  co_return Out{std::move(json), {}};
}

}  // namespace models
