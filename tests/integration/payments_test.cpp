// Payments over real HTTP: the subscription page, the billing portal and signed event
// deliveries, against the payment service double and a real database.

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "support/site.h"

namespace ts = testsupport;

namespace {

// Two lowercase hex digits per byte, high nibble first: 0xAB gives "ab", so a 32-byte MAC gives 64
// characters.
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// "t=...,v1=..." for body, signed now with the endpoint's secret.
std::string signature(const std::string& body, long long t = -1) {
  // A negative t means "now" in whole seconds since the epoch. Callers pass a past time to build
  // stale signatures.
  if (t < 0) t = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
  // The signed text is the timestamp, a dot, and the exact body, so any change to the body breaks
  // the MAC.
  std::string signed_text = std::to_string(t) + "." + body;
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), ts::kWebhookSecret, static_cast<int>(strlen(ts::kWebhookSecret)),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &len);
  // Only the bytes that HMAC reports in len are written out.
  return "t=" + std::to_string(t) + ",v1=" + hex(mac, len);
}

// The same header as made by the payment service's own library (npm "stripe"): an independent
// signer, so that our check is not only tried against our own idea of the scheme.
std::string official_signature(const std::string& body) {
  long long t = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  // The body goes through a file and stdin, so the shell never sees its quotes or braces.
  std::string file = ::testing::TempDir() + "/webhook-body.json";
  FILE* out = fopen(file.c_str(), "wb");
  fwrite(body.data(), 1, body.size(), out);
  fclose(out);
  std::string cmd = "cd '" + ts::source_dir() + "/tests/node' && node sign.js '" + ts::kWebhookSecret + "' " +
                    std::to_string(t) + " < '" + file + "'";
  std::string header;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) header += buf;
    pclose(p);
  }
  while (!header.empty() && (header.back() == '\n' || header.back() == '\r')) header.pop_back();
  // A signer that failed or printed nothing shows up here as a header that does not start with
  // "t=".
  EXPECT_EQ(header.rfind("t=", 0), 0u) << cmd;
  return header;
}

// Events are kept by id, and a redelivery of one handled before does nothing: each event made
// here gets an id of its own, from its type and object (the same event gives the same id).
std::string event(const std::string& type, const std::string& object) {
  // std::hash gives the same value for the same text within one run, so delivering the same type
  // and object twice reuses the id, which is how the redelivery checks work.
  std::string id = "evt_" + std::to_string(std::hash<std::string>{}(type + object));
  return R"({"id":")" + id + R"(","object":"event","api_version":"2024-04-10","type":")" + type +
         R"(","data":{"object":)" + object + "}}";
}

std::string checkout(const std::string& id, const std::string& customer, const std::string& subscription) {
  // The object names the customer and subscription that the webhook is expected to link to the
  // account.
  return event("checkout.session.completed", R"({"id":")" + id + R"(","object":"checkout.session","customer":")" +
                                                 customer + R"(","subscription":")" + subscription + R"("})");
}

class Payments : public ::testing::Test {
 protected:
  // Unlike the passkey suite, this one gives only a base address, which is used in portal return
  // URLs such as the one checked in BillingPortal.
  static void SetUpTestSuite() { site_ = new ts::Site({}, {"-baseurl=https://members.example"}); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  // Registers and signs in a member; gives the visitor and the member's customer id.
  static std::pair<ts::Visitor, std::string> member(const std::string& name) {
    ts::Visitor v(*site_);
    EXPECT_EQ(v.register_account(name, "amber-lantern-42", name + "@example.com").status, 303);
    EXPECT_EQ(v.sign_in(name, "amber-lantern-42").status, 303);
    // The name goes straight into the SQL, so only plain test names belong here.
    std::string customer = site_->sql("SELECT stripe_id FROM accounts WHERE username = '" + name + "'");
    // Drops the newline that query output ends with, as the "1\n" counts show. A member without a
    // customer ends up with an empty string.
    if (!customer.empty()) customer.pop_back();
    return {v, customer};
  }

  static ts::HttpReply deliver(const std::string& body, const std::string& sig) {
    ts::HttpRequest req;
    req.method = "POST";
    req.url = site_->url("/webhook");
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}};
    // An empty signature sends no Stripe-Signature header at all, which is the first refused case
    // in DeliveriesThatCannotBeVerified.
    if (!sig.empty()) req.headers.emplace_back("Stripe-Signature", sig);
    return ts::fetch(req);
  }
  // Signed now with our own signer.
  static ts::HttpReply deliver(const std::string& body) { return deliver(body, signature(body)); }

  static std::string subscriptions_of(const std::string& customer) {
    // One "id|status" line per subscription, in insertion order, so an empty string means no
    // subscription was recorded.
    return site_->sql("SELECT s.stripe_subscription_id, s.status FROM subscriptions s JOIN accounts a "
                      "ON a.id = s.account_id WHERE a.stripe_id = '" + customer + "' ORDER BY s.id");
  }

  static ts::Site* site_;
};
ts::Site* Payments::site_ = nullptr;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST_F(Payments, SubscribeCheckoutCancel) {
  auto [v, customer] = member("subscriber");
  ASSERT_FALSE(customer.empty());

  auto page = v.get("/subscribe");
  EXPECT_EQ(page.status, 200);
  // The page carries a customer session secret, seen here by its prefix.
  EXPECT_TRUE(contains(page.body, "cuss_secret_")) << page.body;
  auto sessions = site_->stripe().requests();
  bool opened = false;
  // The session must be opened for this member's customer with the pricing table enabled; other
  // requests to the double are ignored.
  for (const auto& r : sessions)
    if (r.path == "/v1/customer_sessions" && r.form.count("customer") && r.form.at("customer") == customer &&
        r.form.count("components[pricing_table][enabled]") && r.form.at("components[pricing_table][enabled]") == "true")
      opened = true;
  EXPECT_TRUE(opened);

  // The double must know the subscription before the completion arrives: the stored status comes
  // from the service's answer, not from the event.
  site_->stripe().set_subscription("sub_journey", "active", customer);
  std::string completed = checkout("cs_journey", customer, "sub_journey");
  // The first delivery uses the independent signer and the second uses ours. Both carry the same
  // body and therefore the same event id.
  EXPECT_EQ(deliver(completed, official_signature(completed)).status, 200);
  EXPECT_EQ(subscriptions_of(customer), "sub_journey|active\n");
  EXPECT_EQ(deliver(completed).status, 200) << "a redelivery is fine";
  EXPECT_EQ(subscriptions_of(customer), "sub_journey|active\n") << "and records nothing twice";
  std::string home_active = v.get("/").body;

  // The event still says "active"; the service's current status is what counts.
  site_->stripe().set_subscription("sub_journey", "canceled", customer);
  EXPECT_EQ(deliver(event("customer.subscription.deleted",
                          R"({"id":"sub_journey","object":"subscription","status":"active"})")).status, 200);
  // Even though the event still carries "active", the stored status follows the double's
  // "canceled".
  EXPECT_EQ(subscriptions_of(customer), "sub_journey|canceled\n");
  std::string home_cancelled = v.get("/").body;
  EXPECT_NE(home_active, home_cancelled) << "the home page shows the subscription state";
}

TEST_F(Payments, BillingPortal) {
  auto [v, customer] = member("biller");
  auto r = v.get("/managebilling");
  EXPECT_EQ(r.status, 303);
  // Only the prefix is checked; the rest of the session URL comes from the double.
  EXPECT_EQ(r.headers.value("Location").rfind("https://billing.example/session/", 0), 0u);
  auto reqs = site_->stripe().requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().path, "/v1/billing_portal/sessions");
  EXPECT_EQ(reqs.back().form.at("return_url"), "https://members.example/account");
  EXPECT_EQ(reqs.back().form.at("customer"), customer);

  // A refused portal leaves the member on the account page, told why.
  site_->stripe().fail_next(1, 400, "portal refused");
  auto refused = v.get("/managebilling");
  // The refusal is shown as a page and not as a redirect, so Location stays empty.
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers.value("Location"), "");
  EXPECT_TRUE(contains(refused.body, "The billing portal cannot be opened right now")) << refused.body;
  EXPECT_TRUE(contains(refused.body, "<title>Your account · Members</title>")) << refused.body;
  // The double's error text ends up in the server log.
  EXPECT_TRUE(site_->server().wait_for_log("portal refused"));

  site_->stripe().fail_next(3, 500, "sessions are down");  // the first try and every retry
  auto page = v.get("/subscribe");
  EXPECT_EQ(page.status, 200);
  // Without a session there is no secret, and the message replaces the pricing table.
  EXPECT_FALSE(contains(page.body, "cuss_secret_"));
  EXPECT_TRUE(contains(page.body, "The membership plans cannot be shown right now.")) << page.body;
}

// A payment service that hangs keeps no member waiting past the deadline of a call: registration
// goes on without a customer (created later, when the member first needs it), and the pricing
// table and the billing portal are each replaced by a message on the member's page.
TEST_F(Payments, HangingServiceKeepsNobodyWaiting) {
  // Every call under /v1/ is held far past any call deadline, so each answer below is shaped by
  // the deadline and not by the double.
  site_->stripe().set_delay("/v1/", std::chrono::minutes(5));
  ts::Visitor v(*site_);
  auto registered = v.register_account("patient", "amber-lantern-42", "patient@example.com");
  EXPECT_EQ(registered.status, 303) << registered.error;
  EXPECT_EQ(registered.headers.value("Location"), "/login");
  // coalesce turns a missing customer id into an empty line.
  EXPECT_EQ(site_->sql("SELECT coalesce(stripe_id, '') FROM accounts WHERE username = 'patient'"), "\n");
  ASSERT_EQ(v.sign_in("patient", "amber-lantern-42").status, 303);

  struct Case {
    std::string path;
    long status;
    std::string message;
  } cases[] = {
      {"/subscribe", 200, "The membership plans cannot be shown right now."},
      {"/managebilling", 503, "The billing portal cannot be opened right now"},
  };
  // Both at once: each waits on the service by itself.
  std::vector<ts::HttpReply> replies(std::size(cases));
  std::vector<std::thread> waiting;
  for (size_t i = 0; i < std::size(cases); ++i)
    waiting.emplace_back([&, i] { replies[i] = ts::Visitor(v).get(cases[i].path); });
  for (auto& t : waiting) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& r = replies[i];
    EXPECT_EQ(r.status, cases[i].status) << cases[i].path << ": " << r.error;
    EXPECT_EQ(r.headers.value("Location"), "") << cases[i].path << ": never a silent redirect";
    EXPECT_TRUE(contains(r.body, cases[i].message)) << cases[i].path << ": " << r.body;
  }
  // Stops delaying new calls and releases the held ones before the member tries again.
  site_->stripe().set_delay("/v1/", std::chrono::milliseconds(0));
  site_->stripe().release_delayed();

  // Once the service answers, the member gets the customer and the portal.
  auto billing = v.get("/managebilling");
  EXPECT_EQ(billing.status, 303);
  EXPECT_EQ(billing.headers.value("Location").rfind("https://billing.example/session/", 0), 0u);
  // The portal visit created the customer that registration could not: the stored id now starts
  // with cus_.
  EXPECT_EQ(site_->sql("SELECT stripe_id LIKE 'cus_%' FROM accounts WHERE username = 'patient'"), "t\n");
}

TEST_F(Payments, MemberWithoutCustomerGetsOneOnSubscribe) {
  // Three failures cover the customer creation at registration, its first try and each retry, so
  // the member ends up without a customer.
  site_->stripe().fail_next(3, 503, "customers are down");
  auto [v, customer] = member("latecomer");
  EXPECT_EQ(customer, "") << "registration goes on without a customer";
  EXPECT_EQ(v.get("/subscribe").status, 200);
  std::string stored = site_->sql("SELECT stripe_id FROM accounts WHERE username = 'latecomer'");
  EXPECT_EQ(stored.rfind("cus_", 0), 0u) << stored;
  // Drops the newline at the end of the query output before asking the double about the id.
  stored.pop_back();
  EXPECT_TRUE(site_->stripe().has_customer(stored));
}

TEST_F(Payments, UnrecordableCompletionIsRedelivered) {
  auto [v, customer] = member("redelivered");
  site_->stripe().set_subscription("sub_redo", "trialing", customer);
  std::string completed = checkout("cs_redo", customer, "sub_redo");

  // The subscription lookup fails, so the delivery answers 500, which asks the sender to deliver
  // it again.
  site_->stripe().fail_next(3, 500, "subscriptions are down");
  EXPECT_EQ(deliver(completed).status, 500);

  // With the database stopped, the same delivery also answers 500. The assertions expect stop()
  // and start() to return a false value.
  ASSERT_FALSE(site_->db().stop());
  EXPECT_EQ(deliver(completed).status, 500);
  ASSERT_FALSE(site_->db().start());

  // The third delivery of the same event is recorded, because the failed ones left nothing behind
  // that would mark it as already handled.
  EXPECT_EQ(deliver(completed).status, 200);
  EXPECT_EQ(subscriptions_of(customer), "sub_redo|trialing\n");

  // Unknown customers and subscriptions: nothing to record, and nothing to redeliver.
  site_->stripe().set_subscription("sub_stranger", "active", "cus_stranger");
  // An unknown customer answers 200 with only a log line, since a redelivery could never find the
  // account either.
  EXPECT_EQ(deliver(checkout("cs_stranger", "cus_stranger", "sub_stranger")).status, 200);
  EXPECT_TRUE(site_->server().wait_for_log("sql: no rows in result set"));
  EXPECT_EQ(deliver(event("customer.subscription.updated", R"({"id":"sub_stranger","object":"subscription"})")).status, 200);
  EXPECT_EQ(site_->sql("SELECT count(*) FROM subscriptions WHERE stripe_subscription_id = 'sub_stranger'"), "0\n");
}

TEST_F(Payments, DeliveriesThatCannotBeVerified) {
  // A type the site does not act on (invoice.paid is handled now).
  std::string body = event("invoice.finalized", R"({"id":"in_1"})");
  // One shared now, so the timestamps in these cases agree with one another.
  long long now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    std::string sig;
    long status;
    std::string log;
  } cases[] = {
      {"", 400, "Error verifying webhook signature: webhook has no Stripe-Signature header"},
      {"t=1,v1", 400, "Error verifying webhook signature: webhook has invalid Stripe-Signature header"},
      {"t=" + std::to_string(now) + ",v1=00", 400, "Error verifying webhook signature: webhook had no valid signature"},
      {signature(body, now - 301), 400, "Error verifying webhook signature: timestamp wasn't within tolerance"},
      {"v1=zz," + signature(body), 200, "Unhandled event type: invoice.finalized"},
  };
  for (const auto& c : cases) {
    auto r = deliver(body, c.sig);
    EXPECT_EQ(r.status, c.status) << c.sig;
    // Every case, refused or accepted, answers with an empty body.
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(site_->server().wait_for_log(c.log)) << c.log;
  }
  // Correctly signed by deliver, so only the event's api_version is refused.
  std::string wrong_version = R"({"id":"evt_2","type":"invoice.paid","api_version":"2020-08-27","data":{"object":{}}})";
  EXPECT_EQ(deliver(wrong_version).status, 400);
  EXPECT_TRUE(site_->server().wait_for_log("Received event with API version 2020-08-27"));
  // Signed and of a known type, but with no data.object to act on.
  std::string no_object = R"({"id":"evt_3","type":"checkout.session.completed","api_version":"2024-04-10","data":{}})";
  EXPECT_EQ(deliver(no_object).status, 400);
}

TEST_F(Payments, BodyLimit) {
  auto sized = [](size_t total) {
    std::string head = R"({"type":"padding.test","api_version":"2024-04-10","pad":")";
    std::string tail = "\"}";
    // The padding fills the gap between head and tail so the whole JSON is exactly total bytes.
    // total must be at least the length of head plus tail, or the size_t subtraction wraps around.
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  std::string exact = sized(65536);
  ASSERT_EQ(exact.size(), 65536u);
  // A body of exactly 65536 bytes is read and answered.
  EXPECT_EQ(deliver(exact).status, 200);
  std::string over = sized(65537);
  auto r = deliver(over);
  // One byte over the limit gets 503, the connection is closed, and the read error is logged.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers.value("Connection"), "close");
  EXPECT_TRUE(site_->server().wait_for_log("Error reading request body: http: request body too large"));
}

}  // namespace

TEST_F(Payments, TheAccountPageShowsTheSubscription) {
  auto [v, customer] = member("planholder");
  ASSERT_FALSE(customer.empty());
  EXPECT_TRUE(contains(v.get("/account").body, "You have no membership yet."));

  // 2030-01-15 12:00 UTC.
  const int64_t period_end = 1894708800;
  site_->stripe().set_subscription("sub_plan", "active", customer);
  // The last argument true, as below, makes the page say "Ends on" instead of "Renews on".
  site_->stripe().set_subscription_plan("sub_plan", "price_gold", "Gold", period_end, false);
  ASSERT_EQ(deliver(checkout("cs_plan", customer, "sub_plan")).status, 200);
  std::string page = v.get("/account").body;
  EXPECT_TRUE(contains(page, "<dd>Active</dd>")) << page;
  EXPECT_TRUE(contains(page, "<dd>Gold</dd>"));
  EXPECT_TRUE(contains(page, "Renews on</dt><dd>15 January 2030</dd>"));
  EXPECT_FALSE(contains(page, "Ends on"));

  // Cancelled in the portal: it runs to the period's end, then ends.
  site_->stripe().set_subscription_plan("sub_plan", "price_gold", "", period_end, true);
  ASSERT_EQ(deliver(event("customer.subscription.updated",
                          R"({"id":"sub_plan","object":"subscription","status":"active"})")).status, 200);
  page = v.get("/account").body;
  EXPECT_TRUE(contains(page, "<dd>price_gold</dd>")) << "without a plan name, the price";
  EXPECT_TRUE(contains(page, "Ends on</dt><dd>15 January 2030</dd>")) << page;
  EXPECT_TRUE(contains(page, "ends at the end of the period"));
  EXPECT_FALSE(contains(page, "Renews on"));
}
