/*
 * Builds the member's account page. read_account_cards gathers the data of each card whose store
 * is set up. It takes a card from the member cache when the cache holds it. It reads the rest in
 * one pipelined batch and keeps each successful result in the cache under a ticket taken before
 * querying. render_account_page parses the template first, then lets each card that has a result
 * fill TemplateData before executing the template. A card whose store is absent stays nullopt and
 * is skipped.
 */
#include "handlers/account_page.h"

#include <optional>
#include <string>
#include <vector>

#include "handlers/activity_record.h"
#include "handlers/failure.h"
#include "handlers/member_cache_read.h"
#include "handlers/payments_state.h"
#include "handlers/render.h"
#include "handlers/second_factor_pages.h"
#include "handlers/sign_in_list.h"

namespace handlers {
namespace {

std::string readable_time(std::chrono::system_clock::time_point t) { return utc_text(t, "%Y-%m-%d %H:%M UTC"); }

void fill_passkey_listing(const base::Result<std::vector<models::PasskeyListing>>& listed, int32_t account_id,
                   TemplateData& data) {
  // On error, passkeys_listed stays false and the list stays empty.
  if (listed.err) {
    // The rest of the page is still worth showing; the card says the list could not be read.
    log_failure("Listing the passkeys of account " + std::to_string(account_id), listed.err);
    return;
  }
  data.passkeys_listed = true;
  for (const models::PasskeyListing& p : listed.value)
    data.passkeys.push_back(PasskeyRow{p.id, p.name, readable_time(p.created), readable_time(p.last_used)});
}

// What the page's cards read; a card whose store is not set up stays empty.
struct AccountCards {
  std::optional<base::Result<models::SecondFactorState>> second_factors;
  std::optional<base::Result<std::vector<models::PasskeyListing>>> passkeys;
  std::optional<base::Result<std::vector<models::SignInRecord>>> sign_ins;
  std::optional<base::Result<models::RecentActivity>> activity;
};

// A card the member cache holds is taken from it; the others are read in one round trip (one
// pipelined batch of their statements) and kept.
base::Task<AccountCards> read_account_cards(const App& app, const SignedIn& who) {
  const int32_t id = who.id;
  models::MemberCache* cache = app.member_cache;
  AccountCards cards;
  if (cache) {
    if (auto kept = cache->find<models::SecondFactorState>(id)) cards.second_factors.emplace(std::move(*kept), base::Error{});
    if (auto kept = cache->find<std::vector<models::PasskeyListing>>(id)) cards.passkeys.emplace(std::move(*kept), base::Error{});
    if (auto kept = cache->find<std::vector<models::SignInRecord>>(id)) cards.sign_ins.emplace(std::move(*kept), base::Error{});
    // A cached activity is used only when it was read with the page's own limit. One kept for
    // another limit is read again.
    if (auto kept = cache->find<models::RecentActivity>(id); kept && kept->limit == kAccountPageActivity)
      cards.activity.emplace(std::move(*kept), base::Error{});
  }
  // The ticket is taken after the cache lookups and before the queries, and it is passed to every
  // keep. Without a cache, it is an empty Ticket.
  const models::MemberCache::Ticket ticket = cache ? cache->ticket(id) : models::MemberCache::Ticket{};
  enum class Card { second_factors, passkeys, sign_ins, activity };
  std::vector<db::Query> batch;
  // asked runs parallel to batch: asked[i] tells which card answers[i] belongs to.
  std::vector<Card> asked;
  auto ask = [&](Card card, db::Query q) {
    batch.push_back(std::move(q));
    asked.push_back(card);
  };
  if (app.second_factors && !cards.second_factors) ask(Card::second_factors, models::SecondFactors::state_query(id));
  if (app.passkeys && !cards.passkeys) ask(Card::passkeys, models::Passkeys::list_query(id));
  if (app.sign_ins && !cards.sign_ins) ask(Card::sign_ins, models::SignIns::list_query(id, app.session_lifetime));
  if (app.activity && !cards.activity) ask(Card::activity, models::Activity::recent_query(id, kAccountPageActivity));
  // When every card is cached or not set up, no database round trip is made.
  if (batch.empty()) co_return cards;

  std::vector<db::Rows> answers = co_await app.users->pool->query_pipelined(std::move(batch));
  auto keep = [&](const auto& result) {
    // Only successful results are kept, so a failed card is read again on the next load.
    if (cache && !result.err) cache->keep(ticket, id, result.value);
  };
  // The loop is bounded by both sizes. If fewer answers come back than were asked for, the
  // remaining cards stay unset and are not shown.
  for (size_t i = 0; i < asked.size() && i < answers.size(); ++i) {
    switch (asked[i]) {
      case Card::second_factors:
        keep(cards.second_factors.emplace(models::SecondFactors::read_state(answers[i])));
        break;
      case Card::passkeys:
        keep(cards.passkeys.emplace(models::Passkeys::read_list(answers[i])));
        break;
      case Card::sign_ins:
        keep(cards.sign_ins.emplace(models::SignIns::read_list(answers[i], id)));
        break;
      case Card::activity: {
        auto rows = models::Activity::read_recent(answers[i], id);
        // The rows are wrapped with the page's limit so that a later lookup at 785 matches.
        // read_recent's error travels with them, and keep then skips the cache.
        keep(cards.activity.emplace(models::RecentActivity{kAccountPageActivity, std::move(rows.value)}, rows.err));
        break;
      }
    }
  }
  co_return cards;
}

}  // namespace

base::Task<void> render_account_page(const App& app, const SignedIn& who, http::Response& w, TemplateData data) {
  PageSet page;
  // The template is parsed before any card is read, so a parse failure costs no database work.
  if (!parse_or_fail(w, "account.html", page)) co_return;
  // A notice the caller already set is kept.
  if (data.payments_notice.empty()) data.payments_notice = payments_notice(app);
  AccountCards cards = co_await read_account_cards(app, who);
  if (cards.second_factors) fill_second_factor_card(*cards.second_factors, who.id, data);
  if (cards.passkeys) fill_passkey_listing(*cards.passkeys, who.id, data);
  if (cards.sign_ins) fill_sign_in_list(std::move(*cards.sign_ins), who, data);
  if (cards.activity) fill_recent_activity(*cards.activity, data);
  execute_or_fail(w, page, data);
}

}  // namespace handlers
