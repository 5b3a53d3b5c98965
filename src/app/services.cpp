/*
 * Builds the server's long-lived services from environment settings and points the handlers' App
 * at them, and formats the metrics text of the mail sender, member cache, admin actions and
 * outbox. open_services fills one heap-allocated Services in order: site name and password list,
 * session settings, curl loop and payment client, database pool and member cache, hash pool, the
 * models sharing the pool, second-factor secrets, sign-in gate and mailer, and last the App's
 * pointers. The App holds raw pointers into Services, so Services must outlive every handler built
 * on that App. Many bad settings stop the start with base::log::fatal; others only log and turn a
 * feature off.
 */
#include "app/services.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "base/log.h"
#include "app/secrets_check.h"
#include "base/metrics_text.h"
#include "handlers/mail_templates.h"
#include "handlers/mail_texts.h"
#include "handlers/site_name.h"
#include "mail/outbox.h"
#include "password/argon2id.h"

namespace app {

namespace {

password::CommonList load_common_passwords(bool production) {
  // Read from the working folder like ui/. Without it no password is refused for being common,
  // which production does not accept.
  auto common = password::CommonList::load("data/common-passwords.txt");
  if (common.err && production)
    base::log::fatal("The list of common passwords could not be read: " + common.err.text());
  if (common.err)
    base::log::line("The list of common passwords could not be read, so none is refused: " + common.err.text());
  // Outside production the value of the failed load is returned as it is.
  return std::move(common.value);
}

// The client is built even with an empty secret key; configured() only decides the warning, so the
// server starts with payments off.
std::shared_ptr<const payment::Client> open_payments(std::shared_ptr<curl::Loop> loop) {
  payment::ClientOptions options;
  options.loop = std::move(loop);
  options.secret_key = env("STRIPE_SECRET_KEY");
  if (std::string base = env("STRIPE_API_BASE"); !base.empty()) options.api_base = base;
  auto payments = std::make_shared<const payment::Client>(options);
  if (!payments->configured())
    base::log::line("Payments are off: STRIPE_SECRET_KEY is empty, so no call goes to the payment service");
  return payments;
}

db::PoolOptions pool_options() {
  db::PoolOptions options;
  // The default max_connections of db::PoolOptions is the fallback when DB_MAX_CONNECTIONS is not
  // given.
  options.max_connections = env_unsigned("DB_MAX_CONNECTIONS", options.max_connections);
  // Behind a pooler in transaction mode a statement prepared on one server connection is gone
  // on the next: DB_PREPARED=off sends unnamed statements.
  if (std::string prepared = env("DB_PREPARED"); prepared == "off" || prepared == "false" || prepared == "0")
    options.prepared = false;
  // Any other DB_PREPARED value, empty included, keeps prepared statements on.
  return options;
}

// A pool that fails to open stops the process, so callers never receive the pointer of a failed
// open.
std::shared_ptr<db::Pool> open_pool(const db::PoolOptions& options) {
  auto [pool, err] = db::Pool::open(env("DATABASE_URL"), options);
  if (err) base::log::fatal(err.text());
  return pool;
}

std::unique_ptr<mail::Sender> open_mailer(std::shared_ptr<db::Pool> pool, curl::Loop& loop, bool production,
                                          const std::string& site_name) {
  mail::SenderOptions options;
  options.smtp_url = env("SMTP_URL");
  options.mail_from = env("MAIL_FROM");
  if (options.mail_from.empty()) options.mail_from = site_name + " <noreply@localhost.localdomain>";
  options.development = !production;
  auto sender = mail::Sender::create(std::move(pool), loop, options);
  if (sender.err) base::log::fatal("Mail: " + sender.err.text());
  return std::move(sender.value);
}

// SECRETS_KEY seals the keys of authenticator apps. Without it no second factor can be turned
// on; production refuses to start without it once any account has one (they could not sign in).
second_factor::SecretBox open_secrets(bool production) {
  std::string setting = env("SECRETS_KEY");
  if (setting.empty()) {
    // The database is asked only when the key is missing, over its own connection to the same
    // DATABASE_URL the pool uses.
    auto in_use = second_factors_in_use(env("DATABASE_URL"));
    // A failed check is only logged; the decision below reads in_use.value as the failed call
    // returned it.
    if (in_use.err) base::log::line("Could not check whether accounts have a second factor: " + in_use.err.text());
    if (in_use.value && production)
      base::log::fatal("SECRETS_KEY is required: accounts have a second factor, which cannot be checked without it");
    base::log::line(in_use.value ? "SECRETS_KEY is not set: accounts with a second factor cannot finish signing in, "
                                   "and no second factor can be turned on"
                                 : "SECRETS_KEY is not set: no second factor can be turned on");
    // A default-constructed SecretBox is what the rest of the server gets when there is no key.
    return {};
  }
  // A key that is set but unusable stops the start in every mode, not only production.
  auto box = second_factor::SecretBox::from_setting(setting);
  if (box.err) base::log::fatal(box.err.text());
  return std::move(box.value);
}

// MEMBER_CACHE_SIZE members (100000 unless set; 0: none) kept in memory between requests, and
// the listener that keeps them true. Behind a pooler in transaction mode (DB_PREPARED=off) a
// LISTEN does not hold, so nothing is kept there.
void open_member_cache(Services& s, const db::PoolOptions& db_options) {
  // The default applies when MEMBER_CACHE_SIZE is absent or empty.
  size_t size = models::MemberCache::kDefaultMaxEntries;
  if (std::string v = env("MEMBER_CACHE_SIZE"); !v.empty()) {
    // Up to ten million members (a few GiB at most); 0 turns the cache off.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), size);
    if (ec != std::errc{} || end != v.data() + v.size() || size > 10'000'000)
      base::log::fatal("MEMBER_CACHE_SIZE must be a whole number from 0 to 10000000, not \"" + v + "\"");
  }
  if (size == 0) {
    base::log::line("Members are not kept in memory: MEMBER_CACHE_SIZE is 0");
    return;
  }
  // Checked after the size, so MEMBER_CACHE_SIZE=0 logs its own reason even behind a pooler.
  if (!db_options.prepared) {
    base::log::line("Members are not kept in memory: DB_PREPARED=off (a pooler) cannot keep a LISTEN");
    return;
  }
  // The cache lives inside the heap-allocated Services, so the raw pointer the callbacks capture
  // stays valid as long as Services does.
  s.member_cache.emplace(size);
  models::MemberCache* cache = &*s.member_cache;
  // The listener follows the "member_changed" channel: gaining or losing it switches the cache's
  // listening flag, and each payload names an account whose kept member is dropped.
  s.change_listener = std::make_unique<db::ChangeListener>(
      env("DATABASE_URL"), db_options, "member_changed",
      db::ChangeListenerCallbacks{
          .on_listening = [cache] { cache->set_listening(true); },
          .on_lost = [cache] { cache->set_listening(false); },
          .on_payload =
              [cache](std::string_view payload) {
                // Only the first 40 characters of an unknown payload go into the log line.
                if (!cache->forget_announced(payload))
                  base::log::line("A change announced as \"" + std::string(payload.substr(0, 40)) +
                                  "\" names no account: every kept member is forgotten");
              }});
  // Set only once the listener exists; every early return above leaves app.member_cache as the
  // App's default.
  s.app.member_cache = cache;
}

}  // namespace

std::unique_ptr<Services> open_services(session::SessionStore store, const Flags& flags) {
  // Services is created with new inside a unique_ptr so its address, and with it every pointer the
  // App gets below, stays fixed; the members not named take their defaults.
  auto s = std::unique_ptr<Services>(new Services{.store = std::move(store)});
  // Pages and mails show the site's name from now on; nothing has rendered one yet.
  std::string site_name = site_name_setting();
  // set_site_name runs before check_mail_templates and before anything renders a page or mail.
  handlers::set_site_name(site_name);
  handlers::check_mail_templates(handlers::mail_kinds());
  s->common_passwords = load_common_passwords(flags.production);

  s->store.set_max_age(0);
  s->store.set_secure(flags.production);
  // The cookie stays a browser-session cookie; the server itself refuses one older than this.
  std::chrono::seconds session_lifetime = duration_setting("SESSION_LIFETIME", std::chrono::hours(24 * 30));
  // The default lifetime of 24 * 30 hours is 2592000 seconds, which the codec holds as its count
  // of seconds.
  s->store.codec.max_age = session_lifetime.count();
  // The same window, 15 minutes (900 s) by default, serves both app.throttle_window and the
  // sign-in gate's memory.
  std::chrono::seconds throttle_window = duration_setting("THROTTLE_WINDOW", std::chrono::minutes(15));
  auto proxies = http::TrustedProxies::parse(env("TRUSTED_PROXIES"));
  // An unparsable TRUSTED_PROXIES stops the start before any connection is opened.
  if (proxies.err) base::log::fatal(proxies.err.text());

  // One curl loop is shared by the payment client and the mailer.
  s->curl_loop = std::make_shared<curl::Loop>();
  s->payments = open_payments(s->curl_loop);
  // Computed once, so the pool and the member cache's listener agree on whether statements are
  // prepared.
  const db::PoolOptions db_options = pool_options();
  s->pool = open_pool(db_options);
  open_member_cache(*s, db_options);

  work::PoolOptions hash_options;
  // hardware_concurrency may return 0, so the default is at least one thread.
  hash_options.threads = env_unsigned("HASH_CONCURRENCY", std::max(1u, std::thread::hardware_concurrency()));
  s->hashes.emplace(hash_options);
  // Verified in place of a stored hash for unknown user names (see UserModel::dummy_hash).
  auto dummy = password::hash_password("no account has this password", password::default_hash_parameters());
  if (dummy.err) base::log::fatal("The password hasher does not work: " + dummy.err.text());

  // Every model shares the one pool; UserModel also gets the hash pool and the dummy hash.
  s->users.emplace(models::UserModel{s->pool, s->payments, &*s->hashes, dummy.value});
  s->subscriptions.emplace(models::SubscriptionModel{s->pool});
  s->payment_events.emplace(models::PaymentEvents{s->pool});
  s->throttle.emplace(models::Throttle{s->pool});
  s->tokens.emplace(models::Tokens{s->pool});
  s->passkeys.emplace(models::Passkeys{s->pool});
  // The secrets are filled before SecondFactors, which keeps a pointer to s->secrets.
  s->secrets = open_secrets(flags.production);
  s->second_factors.emplace(models::SecondFactors{s->pool, &s->secrets});
  s->sign_ins.emplace(models::SignIns{s->pool});
  s->notices.emplace(models::SecurityNotices{s->pool});
  // ACTIVITY_RETENTION defaults to 24 * 180 hours, that is 180 days.
  s->activity.emplace(models::Activity{s->pool, duration_setting("ACTIVITY_RETENTION", std::chrono::hours(24 * 180))});
  s->admin_members.emplace(models::AdminMembers{s->pool});
  s->member_export.emplace(models::MemberExport{s->pool});

  // A few password checks at once per process, twice the hash threads so that a check's
  // statements overlap another's hashing.
  handlers::SignInGateOptions gate_options;
  // With 4 hash threads, for example, 8 password checks may run at once.
  gate_options.running = 2 * s->hashes->threads();
  gate_options.memory = throttle_window;
  s->sign_in_gate.emplace(gate_options);

  // The mailer is opened after the pool and curl loop it uses, and is the last service created
  // before the App is wired.
  s->mailer = open_mailer(s->pool, *s->curl_loop, flags.production, site_name);

  handlers::App& app = s->app;
  app.sign_in_gate = &*s->sign_in_gate;
  app.store = &s->store;
  app.users = &*s->users;
  app.subscriptions = &*s->subscriptions;
  app.payment_events = &*s->payment_events;
  app.throttle = &*s->throttle;
  app.tokens = &*s->tokens;
  app.passkeys = &*s->passkeys;
  app.sign_ins = &*s->sign_ins;
  app.notices = &*s->notices;
  app.activity = &*s->activity;
  app.admin_members = &*s->admin_members;
  app.common_passwords = &s->common_passwords;
  app.session_lifetime = session_lifetime;
  app.throttle_window = throttle_window;
  // The parsed proxies are copied into the App, not pointed to.
  app.proxies = proxies.value;
  app.payments = s->payments.get();
  app.baseurl = flags.baseurl;
  app.site_name = site_name;
  // Read as it stands, with no check here that it is set.
  app.webhook_secret = env("STRIPE_WEBHOOK_SECRET");
  app.webhook_counters = &s->webhook_counters;
  app.static_max_age = flags.static_max_age;
  app.second_factors = &*s->second_factors;
  app.member_export = &*s->member_export;
  app.admin_action_counters = &s->admin_action_counters;
  return s;
}

std::string outbox_metrics(const mail::Sender& sender) {
  // One stats() call gives every sample below from the same snapshot.
  mail::SenderStats st = sender.stats();
  std::string out;
  base::metric_family(out, "members_outbox_mails_total", "counter", "Mails the sender handled, by outcome.");
  base::metric_sample(out, "members_outbox_mails_total", {{"outcome", "sent"}}, st.sent);
  base::metric_sample(out, "members_outbox_mails_total", {{"outcome", "failed_attempt"}}, st.failed_attempts);
  base::metric_sample(out, "members_outbox_mails_total", {{"outcome", "given_up"}}, st.given_up);
  base::metric_family(out, "members_outbox_sender_up", "gauge",
                      "Whether the mail sender works (0 while it waits to start again after a failure).");
  // The sender counts as up unless it reports down, so 1 also covers a sender that has not failed
  // yet.
  base::metric_sample(out, "members_outbox_sender_up", {}, st.down ? 0 : 1);
  base::metric_family(out, "members_outbox_sender_restarts_total", "counter",
                      "Times the mail sender stopped on a failure and was started again.");
  base::metric_sample(out, "members_outbox_sender_restarts_total", {}, st.restarts);
  return out;
}

std::string member_cache_metrics(const models::MemberCache* cache) {
  // Without a cache (size 0 or DB_PREPARED off) the text is empty, so none of these families
  // appear.
  if (!cache) return {};
  const models::MemberCache::Stats st = cache->stats();
  std::string out;
  base::metric_family(out, "members_member_cache_entries", "gauge", "Members kept in memory.");
  base::metric_sample(out, "members_member_cache_entries", {}, st.entries);
  base::metric_family(out, "members_member_cache_listening", "gauge",
                      "1 while changes are heard (the cache is used), else 0.");
  // Listening is read apart from the stats snapshot, so it may differ from the moment those counts
  // were taken.
  base::metric_sample(out, "members_member_cache_listening", {}, cache->listening() ? 1 : 0);
  base::metric_family(out, "members_member_cache_reads_total", "counter",
                      "Reads of the signed-in member, by whether memory answered them.");
  base::metric_sample(out, "members_member_cache_reads_total", {{"from", "memory"}}, st.hits);
  base::metric_sample(out, "members_member_cache_reads_total", {{"from", "database"}}, st.misses);
  base::metric_family(out, "members_member_cache_forgotten_total", "counter",
                      "Kept members dropped because their account changed.");
  base::metric_sample(out, "members_member_cache_forgotten_total", {}, st.forgotten);
  return out;
}

std::string admin_action_metrics(const handlers::AdminActionCounters& counters) {
  std::string out;
  base::metric_family(out, "members_admin_actions_total", "counter",
                      "Actions administrators took on members, by action.");
  // One sample per action, labelled by kActions[i] and counted by count(i), so the labels and
  // counts share an index.
  for (size_t i = 0; i < handlers::AdminActionCounters::kActionCount; ++i)
    base::metric_sample(out, "members_admin_actions_total", {{"action", handlers::AdminActionCounters::kActions[i]}},
                        counters.count(i));
  return out;
}

base::Task<std::string> outbox_depth_metrics(std::shared_ptr<db::Pool> pool) {
  auto [depth, err] = co_await mail::outbox_depth(*pool);
  // A failed read is logged and gives empty text rather than an error, so the caller gets no
  // outbox families this time.
  if (err) {
    base::log::line("Metrics: the outbox's depth could not be read: " + err.text());
    co_return std::string();
  }
  std::string out;
  base::metric_family(out, "members_outbox_pending", "gauge", "Mails waiting in the outbox to be delivered.");
  // Both values are cast to uint64_t for metric_sample.
  base::metric_sample(out, "members_outbox_pending", {}, static_cast<uint64_t>(depth.pending));
  base::metric_family(out, "members_outbox_oldest_pending_seconds", "gauge",
                      "How long the oldest mail waiting in the outbox has waited, in seconds (0 when none waits).");
  base::metric_sample(out, "members_outbox_oldest_pending_seconds", {}, static_cast<uint64_t>(depth.oldest_seconds));
  co_return out;
}

}  // namespace app
