/*
 * Maps the "id" cookie, holding the account id, a sign-in id (sid) and a generation (gen), to a
 * signed-in member. It reads the member cache first, then app.users. An account that is gone or a
 * sign-in that has ended resets the cookie to nobody. start_sign_in_id writes a fresh cookie with
 * a new random sign-in id. member_page_data turns the member into template data.
 */
#include "handlers/member_session.h"

#include <cstring>

#include "base/crypto.h"
#include "base/log.h"
#include "handlers/browser_name.h"
#include "http/client_address.h"
#include "models/sign_ins.h"
#include "handlers/render.h"
#include "models/errors.h"

namespace handlers {
namespace {

// A random non-negative 62-bit number, as text; empty when the random source fails.
std::string new_sign_in_id() {
  std::string bytes = base::random_bytes(8);
  // Fewer than eight bytes means the random source failed, and the caller refuses to sign in.
  if (bytes.size() != 8) return {};
  uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  // Shifting off two bits keeps the value at most 2^62−1 (4611686018427387903), positive in int64,
  // so std::stoll in start_sign_in_id parses it back without overflow.
  return std::to_string(n >> 2);
}

// "15 December 2026" in UTC; empty for the zero time.
std::string readable_date(std::chrono::system_clock::time_point t) {
  std::string out = utc_text(t, "%e %B %Y");
  // %e pads a one-digit day with a space: " 5 March 2026" becomes "5 March 2026".
  if (!out.empty() && out[0] == ' ') out.erase(0, 1);
  return out;
}

}  // namespace

base::Task<base::Result<SignedIn>> signed_in_member(const App& app, http::Response& w, http::Request& r) {
  auto [session, err] = app.store->get_session(r, "id");
  // A cookie that cannot be read is logged and read as nobody, without being reset.
  if (err) {
    base::log::line(err.text());
    co_return base::Result<SignedIn>{};
  }
  auto id_value = session->values.find("id");
  // The id must be stored as an account id; clear_sign_in writes a plain 0, so a signed-out cookie
  // reads as nobody here.
  if (id_value == session->values.end() || !id_value->second.is_account_id()) co_return base::Result<SignedIn>{};
  auto sid = session->values.find("sid");
  auto gen = session->values.find("gen");
  int32_t id = static_cast<int32_t>(id_value->second.number);
  if (sid != session->values.end() && gen != session->values.end()) {
    // Same text start_sign_in_id made, since both come from std::to_string of the same number.
    std::string sign_in = std::to_string(sid->second.number);
    // A sign-in without a row in the list gets one with this request's address and browser.
    std::string address = models::cut_text(http::client_address(r, app.proxies), models::kMaxSignInAddress);
    std::string browser = browser_name(r.headers.value("User-Agent"));
    models::MemberCache* cache = app.member_cache;
    if (cache) {
      // A hit must match the generation and sign-in id too, and returns with no store read.
      if (std::optional<models::Member> kept = cache->member(id, gen->second.number, sign_in))
        co_return base::Result<SignedIn>{SignedIn{id, std::move(*kept), std::move(sign_in)}, {}};
    }
    // The ticket is taken before the read; keep_member uses it so that a read raced by an account
    // change is not kept.
    const models::MemberCache::Ticket ticket = cache ? cache->ticket(id) : models::MemberCache::Ticket{};
    auto member = co_await app.users->get_member(id, gen->second.number, sign_in, address, browser);
    if (!member.err) {
      if (cache) cache->keep_member(ticket, id, member.value, sign_in);
      co_return base::Result<SignedIn>{SignedIn{id, std::move(member.value), std::move(sign_in)}, {}};
    }
    // Only ErrNoRecord and ErrSessionEnded mean nobody and reset the cookie; any other error goes
    // back to the caller with the cookie untouched.
    if (!(member.err == models::ErrNoRecord) && !(member.err == models::ErrSessionEnded))
      co_return base::Result<SignedIn>{{}, member.err};
  }
  // The account is gone, the sign-in was ended, or the cookie predates sign-in ids: nobody.
  if (base::Error saved = clear_sign_in(app, w, r)) {
    base::log::line("The session cookie could not be reset: " + saved.text());
  }
  co_return base::Result<SignedIn>{};
}

base::Error start_sign_in(const App& app, http::Response& w, http::Request& r, const models::Account& account) {
  return start_sign_in_id(app, w, r, account).err;
}

base::Result<std::string> start_sign_in_id(const App& app, http::Response& w, http::Request& r,
                                           const models::Account& account) {
  std::string sign_in = new_sign_in_id();
  if (sign_in.empty()) return {"", base::Error::make("no random bytes for a sign-in id")};
  auto [session, ignored] = app.store->get_session(r, "id");
  // Clearing first drops anything an earlier account's sign-in left in the cookie.
  session->values.clear();
  session->values["id"] = session::SessionValue::account(account.id);
  session->values["sid"] = session::SessionValue::plain(std::stoll(sign_in));
  // get_member is handed this generation back on each request, together with sid.
  session->values["gen"] = session::SessionValue::plain(account.session_generation);
  if (base::Error err = app.store->save_session(r, w, *session)) return {"", err};
  return {std::move(sign_in), {}};
}

base::Error clear_sign_in(const App& app, http::Response& w, http::Request& r) {
  auto [session, ignored] = app.store->get_session(r, "id");
  session->values.clear();
  // A plain 0 rather than an account id, so signed_in_member treats the cookie as nobody.
  session->values["id"] = session::SessionValue::plain(0);
  return app.store->save_session(r, w, *session);
}

TemplateData member_page_data(const SignedIn& who) {
  TemplateData data;
  data.authenticated_user = who.id;
  data.account = who.member.account;
  data.active_subscription = who.member.active_subscription;
  // The names form starts with the names as they are.
  data.form["firstname"] = who.member.account.firstname;
  data.form["lastname"] = who.member.account.lastname;
  const models::Member& m = who.member;
  data.subscription_status = m.subscription_status;
  data.plan = m.plan;
  data.cancel_at_period_end = m.cancel_at_period_end;
  // A subscription that goes on renews at the period's end; one cancelled, or ending then, ends.
  std::string date = readable_date(m.current_period_end);
  // A subscription cancelled, or set to cancel at the period's end, gets ends_on; an active one
  // that goes on gets renews_on; anything else leaves both empty.
  if (m.cancel_at_period_end || m.subscription_status == "canceled") {
    data.ends_on = date;
  } else if (m.active_subscription) {
    data.renews_on = date;
  }
  return data;
}

}  // namespace handlers
