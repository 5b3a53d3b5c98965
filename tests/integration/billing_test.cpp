// Billing as a member lives it, through the real server, PostgreSQL, the SMTP server and the
// payment service double: every subscription state in words on the home page, the menu and the
// account page; failed payments and ending trials mailed once; every event kept, redeliveries
// idempotent, a kept event replayed by the command line; old events purged.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/site.h"
#include "support/webhook_delivery.h"

namespace ts = testsupport;

namespace {

// 2030-01-15 12:00 UTC.
constexpr int64_t kPeriodEnd = 1894708800;
constexpr const char* kPeriodEndText = "15 January 2030";

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The main navigation of a page.
std::string menu_of(const std::string& page) {
  size_t start = page.find("<nav class=\"site-nav\"");
  size_t end = page.find("</nav>", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  return page.substr(start, end - start);
}

// The page without its navigation.
std::string body_of(const std::string& page) {
  size_t start = page.find("<main");
  return start == std::string::npos ? page : page.substr(start);
}

class Billing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new ts::Site({}, {"-baseurl=https://members.example"}); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  // Registers and signs in a member; gives the visitor and the member's customer id.
  static std::pair<ts::Visitor, std::string> member(const std::string& name) {
    ts::Visitor v(*site_);
    EXPECT_EQ(v.register_account(name, "amber-lantern-42", name + "@example.com", "Grace").status, 303);
    EXPECT_EQ(v.sign_in(name, "amber-lantern-42").status, 303);
    std::string customer = site_->sql("SELECT stripe_id FROM accounts WHERE username = '" + name + "'");
    if (!customer.empty()) customer.pop_back();
    return {v, customer};
  }

  static ts::HttpReply deliver(const std::string& body) {
    return ts::deliver_event(site_->server(), body, ts::kWebhookSecret);
  }

  // A new event id, unique in the suite.
  static std::string next_event_id() {
    static std::atomic<int> n{0};
    return "evt_billing_" + std::to_string(++n);
  }

  static std::string subscription_object(const std::string& id, const std::string& customer,
                                         const std::string& status, int64_t trial_end = 0) {
    return R"({"id":")" + id + R"(","object":"subscription","customer":")" + customer + R"(","status":")" + status +
           R"(","trial_end":)" + (trial_end ? std::to_string(trial_end) : "null") + "}";
  }
  static std::string invoice_object(const std::string& id, const std::string& customer,
                                    const std::string& subscription) {
    return R"({"id":")" + id + R"(","object":"invoice","customer":")" + customer + R"(","subscription":")" +
           subscription + R"(","status":"open"})";
  }

  // Records a subscription for customer by a completed checkout.
  static void subscribe(const std::string& customer, const std::string& sub, const std::string& status) {
    site_->stripe().set_subscription(sub, status, customer);
    site_->stripe().set_subscription_plan(sub, "price_gold", "Gold", kPeriodEnd, false);
    std::string object = R"({"id":"cs_)" + sub + R"(","object":"checkout.session","customer":")" + customer +
                         R"(","subscription":")" + sub + R"("})";
    ASSERT_EQ(deliver(ts::event_json(next_event_id(), "checkout.session.completed", object)).status, 200);
  }

  static ts::Site* site_;
};
ts::Site* Billing::site_ = nullptr;

// Every state of the payment service, each reached through an event, as the home page, the menu
// and the account page show it.
TEST_F(Billing, EveryStateOnHomeMenuAndAccount) {
  auto [v, customer] = member("stateful");
  ASSERT_FALSE(customer.empty());
  subscribe(customer, "sub_states", "incomplete");

  struct Case {
    std::string status;
    bool cancel_at_period_end;
    std::string badge;
    std::vector<std::string> home;  // on the home page's membership card
    std::string account_status;     // the account page's Status
    bool offers_subscribe;          // else the portal, under portal_label
    std::string portal_label;
    bool access;
  };
  const std::string failed = "Your last payment failed. Update your payment method";
  const std::vector<Case> cases = {
      {"trialing", false, "Trial", {"Trial until " + std::string(kPeriodEndText), "the Gold plan starts"}, "Trial",
       false, "Manage billing", true},
      {"active", false, "Active", {"Your subscription is active.", "The Gold plan, renews on 15 January 2030."},
       "Active", false, "Manage billing", true},
      {"active", true, "Ending", {"Ends on " + std::string(kPeriodEndText), "You keep full access until then"},
       "Active, ending", false, "Resume", true},
      {"past_due", false, "Payment failed", {failed, "You keep access for now"}, "Payment failed, retrying", false,
       "Update payment method", true},
      {"unpaid", false, "Payment failed", {failed, "without access"}, "Payment failed, on hold", false,
       "Update payment method", false},
      {"incomplete", false, "Payment needed", {"Your first payment needs attention"}, "First payment needed", false,
       "Complete payment", false},
      {"incomplete_expired", false, "Not subscribed", {"You have no membership plan yet."}, "Never started", true, "",
       false},
      {"canceled", false, "Not subscribed", {"You have no membership plan yet."}, "Ended", true, "", false},
      {"paused", false, "Paused", {"To resume it", "<p class=\"status\">Paused</p>"}, "Paused", false, "Resume",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + (c.cancel_at_period_end ? " ending" : ""));
    site_->stripe().set_subscription("sub_states", c.status, customer);
    site_->stripe().set_subscription_plan("sub_states", "price_gold", "Gold", kPeriodEnd, c.cancel_at_period_end);
    // The event says something else: the service's current state is what counts.
    ASSERT_EQ(deliver(ts::event_json(next_event_id(), "customer.subscription.updated",
                                     subscription_object("sub_states", customer, "active")))
                  .status,
              200);

    std::string home = v.get("/").body;
    std::string account = v.get("/account").body;
    for (const std::string& page : {home, account}) {
      std::string menu = menu_of(page);
      EXPECT_EQ(contains(menu, "href=\"/subscribe\">Subscribe</a>"), c.offers_subscribe) << menu;
      EXPECT_EQ(contains(menu, "href=\"/managebilling\">Manage billing</a>"), !c.offers_subscribe) << menu;
      EXPECT_TRUE(contains(page, ">" + c.badge + "</span>")) << c.badge;
      if (!c.offers_subscribe) {
        EXPECT_FALSE(contains(page, "href=\"/subscribe\"")) << "no second subscription";
        EXPECT_TRUE(contains(body_of(page), "href=\"/managebilling\">" + c.portal_label + "</a>")) << c.portal_label;
      }
    }
    for (const std::string& words : c.home) EXPECT_TRUE(contains(home, words)) << words << "\n" << home;
    EXPECT_TRUE(contains(home, std::string("data-access=\"") + (c.access ? "yes" : "no") + "\""));
    EXPECT_TRUE(contains(account, "<dt>Status</dt><dd>" + c.account_status + "</dd>")) << account;
    EXPECT_TRUE(contains(account, c.home.front())) << "the account page says it too";
    EXPECT_FALSE(contains(account, "<dd>" + c.status + "</dd>")) << "never the service's raw word";
    // Nor does the subscription page offer another one.
    std::string plans = v.get("/subscribe").body;
    EXPECT_EQ(contains(plans, "<stripe-pricing-table"), c.offers_subscribe);
    EXPECT_EQ(contains(plans, "You have a membership already."), !c.offers_subscribe) << plans;
  }
}

// A failed payment and an ending trial: the state is read again from the service, and the member
// gets one mail per invoice and per trial, however often the events come.
TEST_F(Billing, FailedPaymentsAndEndingTrialsAreMailedOnce) {
  auto [v, customer] = member("reminded");
  ASSERT_FALSE(customer.empty());
  subscribe(customer, "sub_mail", "trialing");

  std::string trial_event = ts::event_json(next_event_id(), "customer.subscription.trial_will_end",
                                           subscription_object("sub_mail", customer, "trialing", kPeriodEnd));
  ASSERT_EQ(deliver(trial_event).status, 200);
  ASSERT_EQ(deliver(trial_event).status, 200) << "a redelivery";
  ASSERT_EQ(deliver(ts::event_json(next_event_id(), "customer.subscription.trial_will_end",
                                   subscription_object("sub_mail", customer, "trialing", kPeriodEnd)))
                .status,
            200)
      << "another event about the same trial";

  site_->stripe().set_subscription("sub_mail", "past_due", customer);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(deliver(ts::event_json(next_event_id(), "invoice.payment_failed",
                                     invoice_object("in_first", customer, "sub_mail")))
                  .status,
              200);
  EXPECT_TRUE(contains(v.get("/").body, "Your last payment failed. Update your payment method"));
  // A second invoice that fails is mailed again.
  ASSERT_EQ(deliver(ts::event_json(next_event_id(), "invoice.payment_failed",
                                   invoice_object("in_second", customer, "sub_mail")))
                .status,
            200);
  // The mails about payments, not the address check of the registration.
  auto payment_mails = [] {
    std::vector<ts::ReceivedMail> mine;
    for (const auto& m : site_->smtp().messages())
      if (m.rcpt_to.size() == 1 && m.rcpt_to[0] == "reminded@example.com" &&
          m.header("Subject").rfind("Your Members ", 0) == 0)
        mine.push_back(m);
    return mine;
  };
  // The third mail is queued after the others: once it is here, any double would be too.
  ASSERT_TRUE(ts::eventually([&] { return payment_mails().size() >= 3; }, std::chrono::seconds(20)));
  std::vector<ts::ReceivedMail> mine = payment_mails();
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0].header("Subject"), "Your Members trial ends on 15 January 2030");
  EXPECT_TRUE(contains(mine[0].body(), "Hello Grace,")) << mine[0].body();
  EXPECT_TRUE(contains(mine[0].body(), "https://members.example/managebilling")) << mine[0].body();
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(mine[i].header("Subject"), "Your Members payment failed");
    EXPECT_TRUE(contains(mine[i].body(), "your payment failed")) << mine[i].body();
    EXPECT_TRUE(contains(mine[i].body(), "update your payment method here:\r\n\r\nhttps://members.example/managebilling") ||
                contains(mine[i].body(), "update your payment method here:\n\nhttps://members.example/managebilling"))
        << mine[i].body();
  }
  EXPECT_EQ(site_->sql("SELECT kind, count(*) FROM outbox WHERE recipient = 'reminded@example.com' "
                       "AND kind IN ('payment_failed', 'trial_ends') GROUP BY kind ORDER BY kind"),
            "payment_failed|2\ntrial_ends|1\n");

  // Paid after all: the state comes back.
  site_->stripe().set_subscription("sub_mail", "active", customer);
  ASSERT_EQ(deliver(ts::event_json(next_event_id(), "invoice.paid", invoice_object("in_second", customer, "sub_mail")))
                .status,
            200);
  EXPECT_TRUE(contains(v.get("/").body, "Your subscription is active."));
}

// Every verified event is kept as received with how it was handled; a redelivery of one handled
// is answered without handling it again, and one that failed is handled at its next delivery.
TEST_F(Billing, EventsAreKeptAndRedeliveryIsIdempotent) {
  auto [v, customer] = member("historian");
  subscribe(customer, "sub_kept", "active");

  const std::string id = next_event_id();
  std::string body = ts::event_json(id, "customer.subscription.updated", subscription_object("sub_kept", customer, "active"));
  site_->stripe().fail_path("/v1/subscriptions/sub_kept", -1, 500, "subscriptions are down");
  EXPECT_EQ(deliver(body).status, 500);
  EXPECT_EQ(site_->sql("SELECT type, outcome LIKE 'failed: %subscriptions are down%', handled_at IS NOT NULL "
                       "FROM payment_events WHERE event_id = '" + id + "'"),
            "customer.subscription.updated|t|t\n");
  site_->stripe().clear_path_failures();

  site_->stripe().set_subscription("sub_kept", "past_due", customer);
  EXPECT_EQ(deliver(body).status, 200) << "handled at its next delivery";
  EXPECT_EQ(site_->sql("SELECT status FROM subscriptions WHERE stripe_subscription_id = 'sub_kept'"), "past_due\n");
  EXPECT_EQ(site_->sql("SELECT type, extract(epoch FROM created)::bigint, outcome FROM payment_events "
                       "WHERE event_id = '" + id + "'"),
            "customer.subscription.updated|1797307500|handled\n");
  EXPECT_EQ(site_->sql("SELECT payload FROM payment_events WHERE event_id = '" + id + "'"), body + "\n")
      << "the payload as received";

  const size_t reads = site_->stripe().count("/v1/subscriptions/sub_kept");
  site_->stripe().set_subscription("sub_kept", "canceled", customer);
  EXPECT_EQ(deliver(body).status, 200);
  EXPECT_EQ(site_->stripe().count("/v1/subscriptions/sub_kept"), reads) << "a handled event is not handled again";
  EXPECT_EQ(site_->sql("SELECT status FROM subscriptions WHERE stripe_subscription_id = 'sub_kept'"), "past_due\n");
  EXPECT_EQ(site_->sql("SELECT count(*) FROM payment_events WHERE event_id = '" + id + "'"), "1\n");

  // Types the site does not act on are kept too.
  const std::string other = next_event_id();
  EXPECT_EQ(deliver(ts::event_json(other, "customer.created", R"({"id":"cus_x","object":"customer"})")).status, 200);
  EXPECT_EQ(site_->sql("SELECT outcome FROM payment_events WHERE event_id = '" + other + "'"), "ignored\n");
}

// `members -replay-event ID` handles a kept event again: after an outage of ours, say.
TEST_F(Billing, ReplayCommand) {
  auto [v, customer] = member("replayed");
  subscribe(customer, "sub_replay", "active");
  const std::string id = next_event_id();
  site_->stripe().fail_path("/v1/subscriptions/sub_replay", -1, 503, "down for maintenance");
  site_->stripe().set_subscription("sub_replay", "past_due", customer);
  ASSERT_EQ(deliver(ts::event_json(id, "invoice.payment_failed", invoice_object("in_replay", customer, "sub_replay")))
                .status,
            500);
  site_->stripe().clear_path_failures();

  std::map<std::string, std::string> env = {{"DATABASE_URL", site_->db().url()},
                                            {"STRIPE_SECRET_KEY", ts::kStripeKey},
                                            {"STRIPE_API_BASE", site_->stripe().url()}};
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string says;
  } cases[] = {
      {{"-replay-event", "evt_nobody_sent"}, env, 1, "Cannot replay: no kept event has the id evt_nobody_sent"},
      {{"-replay-event", id}, {{"STRIPE_SECRET_KEY", ts::kStripeKey}}, 1,
       "Cannot replay: the setting DATABASE_URL is missing or empty"},
      {{"-replay-event", id, "-baseurl=https://members.example"}, env, 0, "Replayed event " + id + ": handled"},
  };
  for (const Case& c : cases) {
    auto run = ts::run_to_exit(c.args, c.env);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(contains(run.err, c.says)) << run.err;
  }
  EXPECT_EQ(site_->sql("SELECT outcome FROM payment_events WHERE event_id = '" + id + "'"), "handled\n");
  EXPECT_EQ(site_->sql("SELECT status FROM subscriptions WHERE stripe_subscription_id = 'sub_replay'"), "past_due\n");
  EXPECT_EQ(site_->sql("SELECT count(*) FROM outbox WHERE recipient = 'replayed@example.com' AND kind = 'payment_failed'"),
            "1\n");
  // Replayed again: handled again, still one mail.
  auto again = ts::run_to_exit({"-replay-event", id}, env);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(site_->sql("SELECT count(*) FROM outbox WHERE recipient = 'replayed@example.com' AND kind = 'payment_failed'"),
            "1\n");
}

// Events and the record of mails sent are kept 90 days; older ones are purged in batches.
TEST_F(Billing, OldEventsArePurged) {
  site_->sql("INSERT INTO payment_events (event_id, type, payload, received_at) "
             "SELECT 'evt_old_' || n, 'invoice.paid', '{}', now() - interval '91 days' FROM generate_series(1, 1200) n");
  site_->sql("INSERT INTO payment_events (event_id, type, payload, received_at) "
             "SELECT 'evt_recent_' || n, 'invoice.paid', '{}', now() - interval '89 days' FROM generate_series(1, 3) n");
  site_->sql("INSERT INTO payment_notices (notice_key, sent_at) VALUES ('payment_failed:in_old', now() - interval '91 days')");
  // A process purges at its start (and then every hour).
  auto other = site_->another_server();
  EXPECT_TRUE(other->wait_for_log("Purged 1201 payment events and mail records older than 90 days", std::chrono::seconds(30)))
      << other->log();
  EXPECT_EQ(site_->sql("SELECT count(*) FROM payment_events WHERE event_id LIKE 'evt_old_%'"), "0\n");
  EXPECT_EQ(site_->sql("SELECT count(*) FROM payment_events WHERE event_id LIKE 'evt_recent_%'"), "3\n");
  EXPECT_EQ(site_->sql("SELECT count(*) FROM payment_notices WHERE notice_key = 'payment_failed:in_old'"), "0\n");
}

// The billing portal, or the customer it needs, cannot be made: the member stays on the page the
// way to billing was taken from, told why.
TEST_F(Billing, PortalFailuresAreToldWhereTheMemberWas) {
  auto [v, customer] = member("stranded");
  subscribe(customer, "sub_stranded", "past_due");
  site_->stripe().fail_path("/v1/billing_portal/", -1, 500, "portal is down");
  struct Case {
    std::string from;
    std::string page_title;
  } cases[] = {
      {"/", "<title>Members</title>"},
      {"/account", "<title>Your account · Members</title>"},
      {"/subscribe", "<title>Membership plans · Members</title>"},
      {"", "<title>Your account · Members</title>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.from.empty()) headers.emplace_back("Referer", "https://members.example" + c.from);
    auto r = v.get("/managebilling", headers);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.headers.value("Location"), "");
    EXPECT_TRUE(contains(r.body, c.page_title)) << r.body;
    EXPECT_TRUE(contains(r.body, "The billing portal cannot be opened right now")) << r.body;
  }
  site_->stripe().clear_path_failures();

  // A member whose customer cannot be created.
  site_->stripe().fail_path("/v1/customers", -1, 500, "customers are down");
  auto [late, none] = member("customerless");
  EXPECT_EQ(none, "");
  auto r = late.get("/managebilling", {{"Referer", "https://members.example/"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(contains(r.body, "<title>Members</title>"));
  EXPECT_TRUE(contains(r.body, "The billing portal cannot be opened right now")) << r.body;
  site_->stripe().clear_path_failures();
}

// The pricing table's page carries what shows when the table does not load.
TEST_F(Billing, ThePricingTablePageHasAFallback) {
  auto [v, customer] = member("browser");
  auto page = v.get("/subscribe").body;
  EXPECT_TRUE(contains(page, "<script defer src=\"/static/js/pricing-table-watch.js\"></script>")) << page;
  EXPECT_TRUE(contains(page, "The membership plans cannot be shown."));
  EXPECT_TRUE(contains(page, "data-pricing-failed hidden"));
  auto script = v.get("/static/js/pricing-table-watch.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_TRUE(contains(script.body, "10000"));
  auto css = v.get("/static/css/site.css").body;
  EXPECT_TRUE(contains(css, ".alert-info {")) << "the notice of /subscribe is styled";
}

// A payment service that refuses the site's key: members read that payments are not available,
// pages keep working, the log says why once a minute at most, and the metrics show it.
TEST(BillingKeyRefused, MembersAreToldAndOperatorsSeeIt) {
  uint16_t admin_port = ts::free_port();
  std::string admin = "http://127.0.0.1:" + std::to_string(admin_port);
  ts::Site site(std::map<std::string, std::string>{{"STRIPE_SECRET_KEY", "sk_test_revoked"}}, {"-adminaddr=127.0.0.1:" + std::to_string(admin_port)});
  ts::Visitor v(site);
  ASSERT_EQ(v.register_account("refused", "amber-lantern-42", "refused@example.com").status, 303);
  ASSERT_EQ(v.sign_in("refused", "amber-lantern-42").status, 303);

  struct Case {
    std::string path;
    std::string referer;
    long status;
  } cases[] = {
      {"/subscribe", "", 200},
      {"/", "", 200},
      {"/account", "", 200},
      {"/managebilling", "https://members.example/", 503},
      {"/managebilling", "https://members.example/account", 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " from " + c.referer);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.referer.empty()) headers.emplace_back("Referer", c.referer);
    auto r = v.get(c.path, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(contains(r.body, "Payments are not available right now")) << r.body;
    EXPECT_FALSE(contains(r.body, "We could not reach our payment provider"));
  }
  EXPECT_EQ(site.server().count_lines(
                "The payment service refuses the secret key (STRIPE_SECRET_KEY): Invalid API Key provided: ****oked; "
                "payments are not available until the key is replaced"),
            1u)
      << site.server().log();
  EXPECT_FALSE(contains(site.server().log(), "sk_test_revoked"));

  auto ready = ts::get(admin + "/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  auto metrics = ts::get(admin + "/metrics").body;
  EXPECT_TRUE(contains(metrics, "\nmembers_payment_service_up 0\n")) << metrics;
  EXPECT_TRUE(contains(metrics, "\nmembers_payment_service_last_error{kind=\"key_refused\"} 1\n")) << metrics;
}

// Without a key the pages say payments are not set up; the metrics say nothing of a service
// that is never called.
TEST(BillingOff, PagesSayPaymentsAreNotSetUp) {
  ts::Site site(std::map<std::string, std::string>{{"STRIPE_SECRET_KEY", ""}});
  ts::Visitor v(site);
  ASSERT_EQ(v.register_account("offline", "amber-lantern-42", "offline@example.com").status, 303);
  ASSERT_EQ(v.sign_in("offline", "amber-lantern-42").status, 303);
  for (const char* path : {"/", "/account"}) {
    auto r = v.get(path);
    EXPECT_TRUE(contains(r.body, "Payments are not set up on this site")) << path << r.body;
  }
  auto billing = v.get("/managebilling");
  EXPECT_EQ(billing.status, 303);
  auto shown = v.get(std::string(billing.headers.value("Location")));
  EXPECT_TRUE(contains(shown.body, "Payments are not set up on this site, so there is no billing to manage.")) << shown.body;
}

}  // namespace
