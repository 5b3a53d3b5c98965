/*
 * Tests payment::Client against the in-process payment double, which records every request and can
 * be told to fail, delay, close connections or answer with a chosen body. Most operations run to
 * completion on an event loop of their own through run. Some tests instead spawn calls onto an
 * io_context they drive themselves, to observe threads, cancellation and timers. The checks cover
 * the exact requests sent, idempotency keys and retries, error texts and their freedom from the
 * secret key, timeouts, connection reuse, parsing of subscription answers, and the health summary
 * kept from recent calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "curl/loop.h"

#include "payment/client.h"
#include "support/eventually.h"
#include "support/fake_stripe.h"
#include "support/process_usage.h"
#include "support/run_task.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeStripe;
using testsupport::RecordedRequest;
using testsupport::eventually;

// Every error text is searched for this key, so it must be distinctive enough never to appear by
// chance.
constexpr const char* kKey = "sk_test_51Secret0Key0For0Tests";

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Runs one operation to its end on an event loop of its own.
template <typename T>
T run(base::Task<T> task) {
  return testsupport::run_task(std::move(task));
}


// Each test gets a fresh double and client, so request logs and connection counts start at zero.
class PaymentClientTest : public ::testing::Test {
 protected:
  // The 1 ms backoff keeps retry tests fast. The other limits are generous, so only tests that
  // lower them see timeouts.
  payment::ClientOptions options() const {
    payment::ClientOptions o;
    o.secret_key = kKey;
    o.api_base = stripe_.url();
    o.connect_timeout = 2s;
    o.total_timeout = 10s;
    o.retry_backoff = 1ms;
    return o;
  }

  // Declared before client_ because options() reads stripe_.url() while client_ is being
  // initialised.
  FakeStripe stripe_{kKey};
  payment::Client client_{options()};
};

// Every request carries the bearer key and the pinned API version. POST bodies are form-encoded
// with an idempotency key, while GET and DELETE carry neither key nor body.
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
  // Registered up front so that get_subscription has a record to read.
  stripe_.set_subscription("sub_1", "trialing", "cus_1");

  auto customer = run(client_.create_customer("Zoë O'Brien", "zoe+1@example.com"));
  ASSERT_FALSE(customer.err) << customer.err.text();
  EXPECT_EQ(customer.value.id, "cus_1");
  auto session = run(client_.create_customer_session(customer.value.id));
  ASSERT_FALSE(session.err) << session.err.text();
  EXPECT_EQ(session.value.client_secret, "cuss_secret_1");
  auto portal = run(client_.create_portal_session("cus_1", "https://members.example/account"));
  ASSERT_FALSE(portal.err) << portal.err.text();
  EXPECT_EQ(portal.value.url, "https://billing.example/session/1");
  auto sub = run(client_.get_subscription("sub_1"));
  ASSERT_FALSE(sub.err) << sub.err.text();
  EXPECT_EQ(sub.value.id, "sub_1");
  EXPECT_EQ(sub.value.status, "trialing");
  auto deleted = run(client_.delete_customer("cus_1"));
  ASSERT_FALSE(deleted.err) << deleted.err.text();
  EXPECT_EQ(deleted.value.id, "cus_1");
  EXPECT_FALSE(stripe_.has_customer("cus_1"));

  auto reqs = stripe_.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // Non-ASCII and reserved characters in values are percent-encoded, bracketed parameter names
  // stay literal, and the return URL is fully escaped. The decoded form read back below shows the
  // encoding round-trips.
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
  // Three POSTs with three distinct keys, because each key belongs to one operation.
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
  // Space, slash, dots, query and fragment characters must travel inside one path segment, so each
  // one is percent-escaped.
  const std::string odd = "sub 1/../x?y=1&z#";
  stripe_.set_subscription(odd, "active", "cus_1");
  auto sub = run(client_.get_subscription(odd));
  ASSERT_FALSE(sub.err) << sub.err.text();
  EXPECT_EQ(sub.value.id, odd);

  // Empty ids are sent as they are, so the service's own error comes back rather than a local
  // check.
  auto deleted = run(client_.delete_customer(""));
  EXPECT_TRUE(deleted.err);
  auto session = run(client_.create_customer_session(""));
  EXPECT_EQ(session.err.text(), "Missing required param: customer.");

  auto reqs = stripe_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1/subscriptions/sub%201%2F..%2Fx%3Fy%3D1%26z%23");
  EXPECT_EQ(reqs[1].target, "/v1/customers/");
  EXPECT_EQ(reqs[2].body, "customer=&components[pricing_table][enabled]=true");
}

TEST_F(PaymentClientTest, ServiceErrorsCarryTheServiceMessageAndEmptyRecords) {
  // The service's message becomes the error text, and the returned record stays
  // default-constructed.
  auto deleted = run(client_.delete_customer("cus_x"));
  EXPECT_EQ(deleted.err.text(), "No such customer: 'cus_x'");
  EXPECT_TRUE(deleted.value.id.empty());

  auto session = run(client_.create_customer_session("cus_gone"));
  EXPECT_EQ(session.err.text(), "No such customer: 'cus_gone'");
  EXPECT_TRUE(session.value.client_secret.empty());

  auto portal = run(client_.create_portal_session("cus_gone", "https://members.example/account"));
  EXPECT_EQ(portal.err.text(), "No such customer: 'cus_gone'");
  EXPECT_TRUE(portal.value.url.empty());

  auto sub = run(client_.get_subscription("sub_x"));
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
  // None of these bodies has a string error.message: an empty object, non-JSON, error as a string,
  // and message as a number. The error text then names the HTTP status instead.
  for (const auto& c : cases) {
    stripe_.reply_next(1, c.status, c.body);
    auto r = run(client_.create_customer("A B", "a@example.com"));
    EXPECT_TRUE(r.err);
    EXPECT_NE(r.err.text().find(std::to_string(c.status)), std::string::npos) << r.err.text();
    EXPECT_TRUE(r.value.id.empty());
  }
}

TEST_F(PaymentClientTest, SuccessAnswersThatAreNotTheExpectedJsonAreErrors) {
  // Rejected despite status 200: empty, non-JSON, an array, no id, an id that is a number or null,
  // truncated JSON, 1000 levels of nesting, and a body over 2 MiB that does contain a valid id.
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
    auto r = run(client_.create_customer("A B", "a@example.com"));
    EXPECT_TRUE(r.err) << body.substr(0, 40);
    EXPECT_TRUE(r.value.id.empty());
  }
  // A subscription answer without a status is an error that names the missing field.
  stripe_.reply_next(1, 200, R"({"id":"sub_1"})");
  auto sub = run(client_.get_subscription("sub_1"));
  EXPECT_TRUE(sub.err);
  EXPECT_NE(sub.err.text().find("status"), std::string::npos) << sub.err.text();
  EXPECT_TRUE(sub.value.id.empty());
}

TEST_F(PaymentClientTest, ServerErrorsAndRateLimitsAreRetriedWithTheSameIdempotencyKey) {
  // A queued 500 then a 429 make the third try succeed. All three tries carry one key, so the
  // service can treat them as one creation.
  stripe_.fail_next(1, 500, "boom");
  stripe_.fail_next(1, 429, "slow down");
  auto customer = run(client_.create_customer("A B", "a@example.com"));
  ASSERT_FALSE(customer.err) << customer.err.text();
  EXPECT_EQ(customer.value.id, "cus_1");
  auto reqs = stripe_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].header("Idempotency-Key").empty());
  EXPECT_EQ(reqs[1].header("Idempotency-Key"), reqs[0].header("Idempotency-Key"));
  EXPECT_EQ(reqs[2].header("Idempotency-Key"), reqs[0].header("Idempotency-Key"));

  // Retries are bounded: max_retries 2 gives three tries, and the last answer's message.
  stripe_.clear_requests();
  // fail_next(3) covers every try, so no request reaches the registered subscription and the 503
  // message is returned.
  stripe_.fail_next(3, 503, "service unavailable");
  stripe_.set_subscription("sub_1", "active", "cus_1");
  auto sub = run(client_.get_subscription("sub_1"));
  EXPECT_EQ(sub.err.text(), "service unavailable");
  EXPECT_EQ(stripe_.requests().size(), 3u);
}

TEST_F(PaymentClientTest, NetworkFailuresAreRetried) {
  // The first connection closes without an answer, and the retry goes out on another connection
  // with the same key.
  stripe_.close_connection_next(1);
  auto customer = run(client_.create_customer("A B", "a@example.com"));
  ASSERT_FALSE(customer.err) << customer.err.text();
  auto reqs = stripe_.requests();
  ASSERT_GE(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Idempotency-Key"), reqs[0].header("Idempotency-Key"));
  }
  // The service saw the request more than once but created one customer.
  EXPECT_EQ(customer.value.id, "cus_1");

  stripe_.clear_requests();
  // Far more closures than tries allowed make every try fail. The error is prefixed with the
  // method and path.
  stripe_.close_connection_next(100);
  auto failed = run(client_.create_customer("A B", "a@example.com"));
  EXPECT_TRUE(failed.err);
  EXPECT_TRUE(failed.err.text().starts_with("payment service: POST /v1/customers: "))
      << failed.err.text();
  EXPECT_GE(stripe_.requests().size(), 3u);
}

TEST_F(PaymentClientTest, AnUnreachableServiceIsAnError) {
  std::string url = stripe_.url();
  // Once stopped, nothing listens at the double's URL, so the connection itself fails.
  stripe_.stop();
  auto sub = run(client_.get_subscription("sub_1"));
  EXPECT_TRUE(sub.err);
  EXPECT_TRUE(sub.err.text().starts_with("payment service: GET /v1/subscriptions/sub_1: "))
      << sub.err.text();
}

TEST_F(PaymentClientTest, AnAnswerSlowerThanTheTotalLimitIsATimeout) {
  auto o = options();
  o.total_timeout = 300ms;
  payment::Client quick(o);
  stripe_.set_subscription("sub_1", "active", "cus_1");
  // The delay on subscription requests is far above the 300 ms total limit.
  stripe_.set_delay("/v1/subscriptions/", 10s);
  auto start = std::chrono::steady_clock::now();
  auto sub = run(quick.get_subscription("sub_1"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(sub.err);
  // Leaving off the first letter matches both "Timed out" and "timed out".
  EXPECT_NE(sub.err.text().find("imed out"), std::string::npos) << sub.err.text();
  EXPECT_TRUE(sub.value.status.empty());
  // Well under the service's delay: the limit ended the wait, not the answer.
  EXPECT_LT(took, 5s);
  stripe_.stop();
}

// Error texts from every failure path are collected, then searched for both keys.
TEST_F(PaymentClientTest, TheSecretKeyAppearsInNoErrorText) {
  std::vector<std::string> texts;
  // The service echoing the key back.
  stripe_.reply_next(1, 400, std::string(R"({"error":{"message":"bad key )") + kKey + "\"}}");
  texts.push_back(run(client_.create_customer("A B", "a@example.com")).err.text());
  stripe_.reply_next(1, 200, std::string(R"({"unexpected":")") + kKey + "\"}");
  texts.push_back(run(client_.create_customer("A B", "a@example.com")).err.text());
  // The key used as an id.
  texts.push_back(run(client_.get_subscription(kKey)).err.text());
  texts.push_back(run(client_.delete_customer(kKey)).err.text());
  // A wrong key and no key.
  auto o = options();
  o.secret_key = "sk_test_wrong_but_still_secret";
  // Another client with a different key, then one with none, covers the authentication failure
  // path.
  texts.push_back(run(payment::Client(o).get_subscription("sub_1")).err.text());
  o.secret_key = "";
  texts.push_back(run(payment::Client(o).get_subscription("sub_1")).err.text());
  // Network failure and timeout.
  stripe_.set_delay("/v1/subscriptions/", 10s);
  // Options are rebuilt, so the key is correct again and only the 200 ms limit fails this call.
  o = options();
  o.total_timeout = 200ms;
  texts.push_back(run(payment::Client(o).get_subscription("sub_1")).err.text());
  stripe_.stop();
  texts.push_back(run(client_.create_customer("A B", "a@example.com")).err.text());

  for (const auto& t : texts) {
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(t.find(kKey), std::string::npos) << t;
    EXPECT_EQ(t.find("sk_test_wrong_but_still_secret"), std::string::npos) << t;
  }
}

TEST_F(PaymentClientTest, AKeyWithALineBreakIsRefusedWithoutARequest) {
  auto o = options();
  // A CR LF in the key would start a new header line, so the client must refuse before any request
  // leaves.
  o.secret_key = std::string(kKey) + "\r\nX-Injected: 1";
  auto r = run(payment::Client(o).create_customer("A B", "a@example.com"));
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
        // Each thread runs its own event loop through run, while all of them share client_.
        auto r = run(client_.create_customer("A B", "a@example.com"));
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
  // 80 distinct customer ids show that no answer was lost or handed to the wrong caller.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kCalls));
  // Connections are kept for reuse rather than opened per call.
  EXPECT_LE(stripe_.connection_count(), static_cast<size_t>(kThreads) * 2);
}

// configured() depends only on the key being non-empty, so even "x" counts.
TEST_F(PaymentClientTest, ConfiguredMeansASecretKeyIsSet) {
  struct Case {
    std::string key;
    bool configured;
  } cases[] = {{"", false}, {kKey, true}, {"x", true}};
  for (const auto& c : cases) {
    auto o = options();
    o.secret_key = c.key;
    EXPECT_EQ(payment::Client(o).configured(), c.configured) << c.key;
  }
}

TEST_F(PaymentClientTest, ASubscriptionCarriesItsPlanAndPeriodWhenTheAnswerHasThem) {
  stripe_.set_subscription("sub_1", "active", "cus_1");
  // Setting a plan with the cancellation flag on gives every optional field a non-default value.
  stripe_.set_subscription_plan("sub_1", "price_yearly", "Yearly", 1893456000, true);
  auto sub = run(client_.get_subscription("sub_1"));
  ASSERT_FALSE(sub.err) << sub.err.text();
  EXPECT_EQ(sub.value.price_id, "price_yearly");
  EXPECT_EQ(sub.value.plan_name, "Yearly");
  EXPECT_EQ(sub.value.current_period_end, 1893456000);
  EXPECT_TRUE(sub.value.cancel_at_period_end);

  // The double's default plan: renewing, its period ending in the future.
  stripe_.set_subscription("sub_2", "trialing", "cus_1");
  sub = run(client_.get_subscription("sub_2"));
  ASSERT_FALSE(sub.err) << sub.err.text();
  EXPECT_EQ(sub.value.price_id, "price_monthly");
  EXPECT_EQ(sub.value.plan_name, "Monthly");
  EXPECT_GT(sub.value.current_period_end, 1700000000);
  EXPECT_FALSE(sub.value.cancel_at_period_end);

  // Answers shaped otherwise: each field is read where present and of the right type.
  const std::string base = R"({"id":"sub_9","status":"past_due")";
  // Each case answers 200 with a different shape. Missing, null or wrongly typed fields fall back
  // to empty strings, 0 and false with no error. A null nickname takes the plan name from the
  // product object, a product given as a string leaves it empty, and the period end may come from
  // the first item.
  struct Case {
    std::string rest;
    std::string price_id, plan_name;
    int64_t period_end;
    bool cancel;
  } cases[] = {
      {"}", "", "", 0, false},
      {R"(,"items":{"data":[]},"current_period_end":null})", "", "", 0, false},
      {R"(,"items":{"data":[{"price":{"id":"price_a","nickname":null,"product":{"name":"Gold"}}}]}})",
       "price_a", "Gold", 0, false},
      {R"(,"items":{"data":[{"price":{"id":"price_b","nickname":"","product":"prod_1"}}]}})",
       "price_b", "", 0, false},
      {R"(,"items":{"data":[{"current_period_end":1800000000,"price":{"id":"price_c"}}]}})",
       "price_c", "", 1800000000, false},
      {R"(,"current_period_end":"soon","cancel_at_period_end":"yes","items":{"data":[7]}})", "",
       "", 0, false},
      {R"(,"current_period_end":1700000001,"cancel_at_period_end":true})", "", "", 1700000001,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    stripe_.reply_next(1, 200, base + c.rest);
    auto r = run(client_.get_subscription("sub_9"));
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.id, "sub_9");
    EXPECT_EQ(r.value.status, "past_due");
    EXPECT_EQ(r.value.price_id, c.price_id);
    EXPECT_EQ(r.value.plan_name, c.plan_name);
    EXPECT_EQ(r.value.current_period_end, c.period_end);
    EXPECT_EQ(r.value.cancel_at_period_end, c.cancel);
  }
}

TEST_F(PaymentClientTest, ManyWaitingCallsHoldNoThreadEach) {
  constexpr int kCalls = 200;
  constexpr auto kDelay = 2s;
  stripe_.set_subscription("sub_1", "active", "cus_1");
  stripe_.set_delay("/v1/subscriptions/", kDelay);
  // One call first, so that the client's loop and every lazily made thread exist already.
  stripe_.set_delay("/v1/subscriptions/", 0ms);
  ASSERT_FALSE(run(client_.get_subscription("sub_1")).err);
  stripe_.set_delay("/v1/subscriptions/", kDelay);
  // Counted after the warm-up, so only threads started by the waiting calls could raise the
  // number.
  const size_t threads_before = testsupport::thread_count();

  asio::io_context io;  // run by this thread alone
  int ok = 0, failed = 0;
  size_t threads_while_waiting = 0;
  for (int i = 0; i < kCalls; ++i) {
    // A call counts as ok only when no exception escaped, no error came back and the status was
    // read.
    asio::co_spawn(io, client_.get_subscription("sub_1"),
                   [&](std::exception_ptr e, base::Result<payment::Subscription> r) {
                     (!e && !r.err && r.value.status == "active") ? ++ok : ++failed;
                   });
  }
  // Sampled one second in, while every call is still inside the two-second delay.
  asio::steady_timer sample(io, 1s);
  sample.async_wait([&](boost::system::error_code) { threads_while_waiting = testsupport::thread_count(); });
  auto start = Clock::now();
  io.run();
  auto took = Clock::now() - start;

  EXPECT_EQ(ok, kCalls);
  EXPECT_EQ(failed, 0);
  // A total near a single delay, not 200 of them, means the calls overlapped on this one thread.
  EXPECT_GE(took, kDelay - 100ms);
  EXPECT_LT(took, kDelay + 1500ms) << "calls waited in turn, not together";
  // At most one thread beyond those counted before the calls started.
  EXPECT_LE(threads_while_waiting, threads_before + 1) << "before: " << threads_before;
  // The 200 spawned calls plus the warm-up call.
  EXPECT_EQ(stripe_.count("/v1/subscriptions/"), static_cast<size_t>(kCalls) + 1);
}

TEST_F(PaymentClientTest, CancellingAWaitingCallEndsItAtOnceAndDropsItsConnection) {
  auto o = options();
  // A loop of its own lets active() below count only this client's transfers.
  o.loop = std::make_shared<curl::Loop>();
  payment::Client client(o);
  stripe_.set_subscription("sub_1", "active", "cus_1");
  stripe_.set_delay("/v1/subscriptions/", 10s);

  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<Clock::time_point> ended;
  std::exception_ptr error;
  bool got_result = false;
  // Binding the handler to the signal's slot lets emit() reach the awaiting call.
  asio::co_spawn(io, client.get_subscription("sub_1"),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr e, base::Result<payment::Subscription>) {
                       ended = Clock::now();
                       error = e;
                       got_result = !e;
                     }));
  asio::steady_timer later(io, 100ms);
  Clock::time_point emitted;
  later.async_wait([&](boost::system::error_code) {
    // The request has reached the service by now.
    EXPECT_EQ(stripe_.open_connections(), 1u);
    emitted = Clock::now();
    // Terminal cancellation 100 ms in, while the double still holds the answer for 10 s.
    cancel.emit(asio::cancellation_type::terminal);
  });
  io.run();

  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(got_result);
  ASSERT_TRUE(error);
  // Cancellation arrives as a thrown system_error carrying operation_aborted, not as a result.
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
  }
  // Ending within half a second of the signal shows the wait was cut short rather than run to
  // completion.
  EXPECT_LT(*ended - emitted, 500ms);
  // No transfer remains registered on the loop after the cancellation.
  EXPECT_EQ(o.loop->active(), 0u);
  // The service sees the connection go away while it still holds the request.
  EXPECT_TRUE(eventually([&] { return stripe_.open_connections() == 0; }));
  // The cancelled request was not retried.
  EXPECT_EQ(stripe_.count("/v1/subscriptions/"), 1u);

  // The client goes on working.
  stripe_.set_delay("/v1/subscriptions/", 0ms);
  auto sub = run(client.get_subscription("sub_1"));
  EXPECT_FALSE(sub.err) << sub.err.text();
}

TEST_F(PaymentClientTest, TheRetryPauseIsWaitedOnATimerWhileTheThreadServesOthers) {
  auto o = options();
  o.retry_backoff = 300ms;
  payment::Client client(o);
  stripe_.set_subscription("sub_1", "active", "cus_1");
  // One 503 forces a single retry after the 300 ms backoff.
  stripe_.fail_next(1, 503, "busy");

  asio::io_context io;
  std::optional<base::Result<payment::Subscription>> result;
  Clock::time_point finished;
  asio::co_spawn(io, client.get_subscription("sub_1"),
                 [&](std::exception_ptr e, base::Result<payment::Subscription> r) {
                   if (!e) result = std::move(r);
                   finished = Clock::now();
                 });
  // A ticker on the same thread: it keeps running while the call pauses.
  int ticks = 0;
  // A std::function lets the lambda reschedule itself. It stops once result is set or the timer
  // reports an error, so io.run() can return.
  std::function<void()> tick;
  asio::steady_timer ticker(io);
  tick = [&] {
    ticker.expires_after(10ms);
    ticker.async_wait([&](boost::system::error_code ec) {
      if (ec || result) return;
      ++ticks;
      tick();
    });
  };
  tick();
  auto start = Clock::now();
  io.run();

  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->err) << result->err.text();
  EXPECT_EQ(result->value.status, "active");
  EXPECT_GE(finished - start, 300ms);
  // About 30 ticks of 10 ms fit in a 300 ms pause, so at least 15 shows the thread kept serving
  // timers.
  EXPECT_GE(ticks, 15) << "the thread was held during the pause";
  // The failed try and its retry.
  EXPECT_EQ(stripe_.count("/v1/subscriptions/"), 2u);
}

}  // namespace

// The outcome of the last calls, for the pages and the metrics: a refused key (401) is an error
// of its own and marks the service down, like network failures, server errors and rate limits;
// a refused request (a 4xx of the request itself) does not.
TEST(PaymentClientHealth, TheLastCallsSayWhetherTheServiceWorks) {
  // A standalone client with retries off, so each refused call reaches health at once.
  FakeStripe stripe(kKey);
  auto o = payment::ClientOptions{};
  o.secret_key = kKey;
  o.api_base = stripe.url();
  o.retry_backoff = 1ms;
  o.max_retries = 0;
  payment::Client client(o);
  // A new client reports the service up, with no error kind.
  EXPECT_TRUE(client.health().up);
  EXPECT_EQ(client.health().last_error_kind, "");

  // Cases run in order, each on the state left by the last. A success after the 401 restores up
  // and clears key_refused but keeps last_error_kind. A 404 leaves up true yet records
  // request_refused.
  struct Case {
    int status;  // 0: the service's normal answer
    bool up;
    std::string kind;  // the last failure's kind afterwards
    bool key_refused;
  } cases[] = {
      {401, false, "key_refused", true}, {0, true, "key_refused", false}, {500, false, "server_error", false},
      {429, false, "rate_limited", false}, {404, true, "request_refused", false}, {0, true, "request_refused", false},
  };
  // Registering the customer makes the unfailed calls succeed.
  stripe.add_customer("cus_health");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    if (c.status) stripe.fail_next(1, c.status, "refused here");
    auto r = run(client.create_portal_session("cus_health", "https://members.example/account"));
    EXPECT_EQ(static_cast<bool>(r.err), c.status != 0);
    if (c.status == 401) {
      EXPECT_TRUE(payment::is_key_refused(r.err)) << r.err.describe();
    }
    payment::ServiceHealth h = client.health();
    EXPECT_EQ(h.up, c.up);
    EXPECT_EQ(h.last_error_kind, c.kind);
    EXPECT_EQ(h.key_refused, c.key_refused);
  }
  // With the double stopped the connection fails, and health records a network failure.
  stripe.stop();
  EXPECT_TRUE(run(client.create_customer("A B", "a@example.com")).err);
  EXPECT_FALSE(client.health().up);
  EXPECT_EQ(client.health().last_error_kind, "network");
}
