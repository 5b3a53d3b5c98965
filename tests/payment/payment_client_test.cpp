#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "payment/client.h"
#include "support/fake_stripe.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeStripe;
using testsupport::RecordedRequest;

constexpr const char* kKey = "sk_test_51Secret0Key0For0Tests";

class PaymentClientTest : public ::testing::Test {
 protected:
  payment::ClientOptions options() const {
    payment::ClientOptions o;
    o.secret_key = kKey;
    o.api_base = stripe_.url();
    o.connect_timeout = 2s;
    o.total_timeout = 10s;
    o.retry_backoff = 1ms;
    return o;
  }

  FakeStripe stripe_{kKey};
  payment::Client client_{options()};
};

void expect_common_headers(const RecordedRequest& r) {
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(r.header("Stripe-Version"), "2024-04-10");
  if (r.method == "POST") {
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(r.header("Idempotency-Key").empty());
  } else {
    EXPECT_FALSE(r.has_header("Idempotency-Key")) << r.method;
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(PaymentClientTest, EachOperationSendsItsRequestAndReadsItsAnswer) {
  stripe_.set_subscription("sub_1", "trialing", "cus_1");

  auto customer = client_.create_customer("Zoë O'Brien", "zoe+1@example.com");
  ASSERT_FALSE(customer.err) << customer.err.text();
  EXPECT_EQ(customer.value.id, "cus_1");
  auto session = client_.create_customer_session(customer.value.id);
  ASSERT_FALSE(session.err) << session.err.text();
  EXPECT_EQ(session.value.client_secret, "cuss_secret_1");
  auto portal = client_.create_portal_session("cus_1", "https://members.example/account");
  ASSERT_FALSE(portal.err) << portal.err.text();
  EXPECT_EQ(portal.value.url, "https://billing.example/session/1");
  auto sub = client_.get_subscription("sub_1");
  ASSERT_FALSE(sub.err) << sub.err.text();
  EXPECT_EQ(sub.value.id, "sub_1");
  EXPECT_EQ(sub.value.status, "trialing");
  auto deleted = client_.delete_customer("cus_1");
  ASSERT_FALSE(deleted.err) << deleted.err.text();
  EXPECT_EQ(deleted.value.id, "cus_1");
  EXPECT_FALSE(stripe_.has_customer("cus_1"));

  auto reqs = stripe_.requests();
  ASSERT_EQ(reqs.size(), 5u);
  struct Want {
    std::string method, target, body;
  } want[] = {
      {"POST", "/v1/customers", "name=Zo%C3%AB%20O%27Brien&email=zoe%2B1%40example.com"},
      {"POST", "/v1/customer_sessions", "customer=cus_1&components[pricing_table][enabled]=true"},
      {"POST", "/v1/billing_portal/sessions",
       "customer=cus_1&return_url=https%3A%2F%2Fmembers.example%2Faccount"},
      {"GET", "/v1/subscriptions/sub_1", ""},
      {"DELETE", "/v1/customers/cus_1", ""},
  };
  std::set<std::string> idempotency_keys;
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(reqs[i].method, want[i].method);
    EXPECT_EQ(reqs[i].target, want[i].target);
    EXPECT_EQ(reqs[i].body, want[i].body);
    expect_common_headers(reqs[i]);
    if (reqs[i].method == "POST") idempotency_keys.insert(reqs[i].header("Idempotency-Key"));
  }
  EXPECT_EQ(idempotency_keys.size(), 3u);  // a fresh key for each operation
  EXPECT_EQ(reqs[0].form.at("name"), "Zoë O'Brien");
  EXPECT_EQ(reqs[0].form.at("email"), "zoe+1@example.com");
  // One connection carried every request.
  EXPECT_EQ(stripe_.connection_count(), 1u);
}

TEST_F(PaymentClientTest, IdsAreEscapedInPathsAndSentUnchangedWhenEmpty) {
  const std::string odd = "sub 1/../x?y=1&z#";
  stripe_.set_subscription(odd, "active", "cus_1");
  auto sub = client_.get_subscription(odd);
  ASSERT_FALSE(sub.err) << sub.err.text();
  EXPECT_EQ(sub.value.id, odd);

  auto deleted = client_.delete_customer("");
  EXPECT_TRUE(deleted.err);
  auto session = client_.create_customer_session("");
  EXPECT_EQ(session.err.text(), "Missing required param: customer.");

  auto reqs = stripe_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1/subscriptions/sub%201%2F..%2Fx%3Fy%3D1%26z%23");
  EXPECT_EQ(reqs[1].target, "/v1/customers/");
  EXPECT_EQ(reqs[2].body, "customer=&components[pricing_table][enabled]=true");
}

TEST_F(PaymentClientTest, ServiceErrorsCarryTheServiceMessageAndEmptyRecords) {
  auto deleted = client_.delete_customer("cus_x");
  EXPECT_EQ(deleted.err.text(), "No such customer: 'cus_x'");
  EXPECT_TRUE(deleted.value.id.empty());

  auto session = client_.create_customer_session("cus_gone");
  EXPECT_EQ(session.err.text(), "No such customer: 'cus_gone'");
  EXPECT_TRUE(session.value.client_secret.empty());

  auto portal = client_.create_portal_session("cus_gone", "https://members.example/account");
  EXPECT_EQ(portal.err.text(), "No such customer: 'cus_gone'");
  EXPECT_TRUE(portal.value.url.empty());

  auto sub = client_.get_subscription("sub_x");
  EXPECT_EQ(sub.err.text(), "No such subscription: 'sub_x'");
  EXPECT_TRUE(sub.value.id.empty());
  EXPECT_TRUE(sub.value.status.empty());

  // Errors are answered once: only failures that may pass are tried again.
  EXPECT_EQ(stripe_.requests().size(), 4u);

  // Without a message in the body, the status is named.
  struct Case {
    int status;
    std::string body;
  } cases[] = {{402, "{}"},
               {400, "not json"},
               {403, R"({"error":"denied"})"},
               {401, R"({"error":{"message":7}})"}};
  for (const auto& c : cases) {
    stripe_.reply_next(1, c.status, c.body);
    auto r = client_.create_customer("A B", "a@example.com");
    EXPECT_TRUE(r.err);
    EXPECT_NE(r.err.text().find(std::to_string(c.status)), std::string::npos) << r.err.text();
    EXPECT_TRUE(r.value.id.empty());
  }
}

TEST_F(PaymentClientTest, SuccessAnswersThatAreNotTheExpectedJsonAreErrors) {
  const std::string bodies[] = {
      "",
      "not json",
      "[\"cus_1\"]",
      "{}",
      R"({"id":5})",
      R"({"id":null})",
      R"({"id":"cus_1")",
      std::string(1000, '[') + std::string(1000, ']'),
      "{\"id\":\"cus_1\",\"pad\":\"" + std::string(2 << 20, 'x') + "\"}",
  };
  for (const auto& body : bodies) {
    stripe_.reply_next(1, 200, body);
    auto r = client_.create_customer("A B", "a@example.com");
    EXPECT_TRUE(r.err) << body.substr(0, 40);
    EXPECT_TRUE(r.value.id.empty());
  }
  stripe_.reply_next(1, 200, R"({"id":"sub_1"})");
  auto sub = client_.get_subscription("sub_1");
  EXPECT_TRUE(sub.err);
  EXPECT_NE(sub.err.text().find("status"), std::string::npos) << sub.err.text();
  EXPECT_TRUE(sub.value.id.empty());
}

TEST_F(PaymentClientTest, ServerErrorsAndRateLimitsAreRetriedWithTheSameIdempotencyKey) {
  stripe_.fail_next(1, 500, "boom");
  stripe_.fail_next(1, 429, "slow down");
  auto customer = client_.create_customer("A B", "a@example.com");
  ASSERT_FALSE(customer.err) << customer.err.text();
  EXPECT_EQ(customer.value.id, "cus_1");
  auto reqs = stripe_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].header("Idempotency-Key").empty());
  EXPECT_EQ(reqs[1].header("Idempotency-Key"), reqs[0].header("Idempotency-Key"));
  EXPECT_EQ(reqs[2].header("Idempotency-Key"), reqs[0].header("Idempotency-Key"));

  // Retries are bounded: max_retries 2 gives three tries, and the last answer's message.
  stripe_.clear_requests();
  stripe_.fail_next(3, 503, "service unavailable");
  stripe_.set_subscription("sub_1", "active", "cus_1");
  auto sub = client_.get_subscription("sub_1");
  EXPECT_EQ(sub.err.text(), "service unavailable");
  EXPECT_EQ(stripe_.requests().size(), 3u);
}

TEST_F(PaymentClientTest, NetworkFailuresAreRetried) {
  stripe_.close_connection_next(1);
  auto customer = client_.create_customer("A B", "a@example.com");
  ASSERT_FALSE(customer.err) << customer.err.text();
  auto reqs = stripe_.requests();
  ASSERT_GE(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Idempotency-Key"), reqs[0].header("Idempotency-Key"));
  }
  // The service saw the request more than once but created one customer.
  EXPECT_EQ(customer.value.id, "cus_1");

  stripe_.clear_requests();
  stripe_.close_connection_next(100);
  auto failed = client_.create_customer("A B", "a@example.com");
  EXPECT_TRUE(failed.err);
  EXPECT_TRUE(failed.err.text().starts_with("payment service: POST /v1/customers: "))
      << failed.err.text();
  EXPECT_GE(stripe_.requests().size(), 3u);
}

TEST_F(PaymentClientTest, AnUnreachableServiceIsAnError) {
  std::string url = stripe_.url();
  stripe_.stop();
  auto sub = client_.get_subscription("sub_1");
  EXPECT_TRUE(sub.err);
  EXPECT_TRUE(sub.err.text().starts_with("payment service: GET /v1/subscriptions/sub_1: "))
      << sub.err.text();
}

TEST_F(PaymentClientTest, AnAnswerSlowerThanTheTotalLimitIsATimeout) {
  auto o = options();
  o.total_timeout = 300ms;
  payment::Client quick(o);
  stripe_.set_subscription("sub_1", "active", "cus_1");
  stripe_.set_delay("/v1/subscriptions/", 10s);
  auto start = std::chrono::steady_clock::now();
  auto sub = quick.get_subscription("sub_1");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(sub.err);
  EXPECT_NE(sub.err.text().find("imed out"), std::string::npos) << sub.err.text();
  EXPECT_TRUE(sub.value.status.empty());
  // Well under the service's delay: the limit ended the wait, not the answer.
  EXPECT_LT(took, 5s);
  stripe_.stop();
}

TEST_F(PaymentClientTest, TheSecretKeyAppearsInNoErrorText) {
  std::vector<std::string> texts;
  // The service echoing the key back.
  stripe_.reply_next(1, 400, std::string(R"({"error":{"message":"bad key )") + kKey + "\"}}");
  texts.push_back(client_.create_customer("A B", "a@example.com").err.text());
  stripe_.reply_next(1, 200, std::string(R"({"unexpected":")") + kKey + "\"}");
  texts.push_back(client_.create_customer("A B", "a@example.com").err.text());
  // The key used as an id.
  texts.push_back(client_.get_subscription(kKey).err.text());
  texts.push_back(client_.delete_customer(kKey).err.text());
  // A wrong key and no key.
  auto o = options();
  o.secret_key = "sk_test_wrong_but_still_secret";
  texts.push_back(payment::Client(o).get_subscription("sub_1").err.text());
  o.secret_key = "";
  texts.push_back(payment::Client(o).get_subscription("sub_1").err.text());
  // Network failure and timeout.
  stripe_.set_delay("/v1/subscriptions/", 10s);
  o = options();
  o.total_timeout = 200ms;
  texts.push_back(payment::Client(o).get_subscription("sub_1").err.text());
  stripe_.stop();
  texts.push_back(client_.create_customer("A B", "a@example.com").err.text());

  for (const auto& t : texts) {
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(t.find(kKey), std::string::npos) << t;
    EXPECT_EQ(t.find("sk_test_wrong_but_still_secret"), std::string::npos) << t;
  }
}

TEST_F(PaymentClientTest, AKeyWithALineBreakIsRefusedWithoutARequest) {
  auto o = options();
  o.secret_key = std::string(kKey) + "\r\nX-Injected: 1";
  auto r = payment::Client(o).create_customer("A B", "a@example.com");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(stripe_.requests().size(), 0u);
}

TEST_F(PaymentClientTest, ConcurrentCallersShareOneClient) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 10;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = client_.create_customer("A B", "a@example.com");
        ids[t].push_back(r.err ? "error: " + r.err.text() : r.value.id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> distinct;
  for (const auto& v : ids) {
    for (const auto& id : v) {
      EXPECT_TRUE(id.starts_with("cus_")) << id;
      distinct.insert(id);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kCalls));
  // Connections are kept for reuse rather than opened per call.
  EXPECT_LE(stripe_.connection_count(), static_cast<size_t>(kThreads) * 2);
}

}  // namespace
