#pragma once
// An in-process stand-in for the payment service's REST interface, for tests.
//
// Usage:
//   testsupport::FakeStripe stripe("sk_test_123");      // listens on 127.0.0.1, a free port
//   payment::ClientOptions o{.secret_key = "sk_test_123", .api_base = stripe.url()};
//   // ...or run the server process with STRIPE_API_BASE=stripe.url()
//   stripe.set_subscription("sub_1", "active", "cus_1");
//   stripe.fail_next(1, 500, "boom");                    // the next request gets a 500
//   ...
//   EXPECT_EQ(stripe.count("/v1/customers"), 1u);
//   auto reqs = stripe.requests();                       // every request, in arrival order
//   EXPECT_EQ(reqs[0].form.at("email"), "a@example.com");
//
// It speaks HTTP/1.1 with keep-alive on one event-loop thread of its own, so thousands of
// connections can wait on a delayed answer at once, and answers:
//   POST   /v1/customers                 {"id":"cus_<n>","object":"customer","name","email"}
//   DELETE /v1/customers/{id}            {"id","object":"customer","deleted":true}
//   POST   /v1/customer_sessions         {"object":"customer_session",
//                                         "client_secret":"cuss_secret_<n>","customer"}
//   POST   /v1/billing_portal/sessions   {"id":"bps_<n>","object":"billing_portal.session",
//                                         "url":"https://billing.example/session/<n>",
//                                         "customer","return_url"}
//   GET    /v1/subscriptions/{id}        {"id","object":"subscription","status","customer",
//                                         "current_period_end","cancel_at_period_end",
//                                         "items":{"data":[{"price":{"id","nickname",
//                                         "product"}}]}}
// and, for test peers in other processes (the browser scripts), its own control:
//   POST   /_test/subscriptions/{id}     form status, customer, plan_name, current_period_end,
//                                         cancel_at_period_end ("true"): as set_subscription
//                                         and set_subscription_plan (price "price_monthly")
// An unknown customer or subscription gives 404 and a missing customer parameter 400, each with
// the service's error body {"error":{"message":"...","type":"invalid_request_error"}}.
// Every method is safe to call from any thread while requests are being served.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;  // as received, with the query if any
  std::string path;    // the target without the query, still escaped
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // The decoded form body; a repeated name keeps its last value.
  std::map<std::string, std::string> form;

  // The first value of a header (case-insensitive name), or the empty text.
  std::string header(std::string_view name) const;
  // Whether the header was sent at all.
  bool has_header(std::string_view name) const;
};

class FakeStripe {
 public:
  // Listens on 127.0.0.1 at a port of the system's choice. With a non-empty secret_key every
  // request must carry "Authorization: Bearer <secret_key>", else it gets 401.
  explicit FakeStripe(std::string secret_key = "");
  // Stops serving and waits for the service's thread.
  ~FakeStripe();
  FakeStripe(const FakeStripe&) = delete;
  FakeStripe& operator=(const FakeStripe&) = delete;

  // "http://127.0.0.1:PORT", without a trailing "/".
  std::string url() const;
  unsigned short port() const;

  // Closes the listener and every open connection, ends every delay early, and joins the
  // service's thread. Idempotent.
  void stop();

  // Adds or replaces a subscription that GET /v1/subscriptions/{id} returns, on a default plan
  // (price "price_monthly", nickname "Monthly", the period ending 30 days from now, renewing).
  void set_subscription(std::string id, std::string status, std::string customer);
  // Sets the plan and period of a subscription set before (else it does nothing). An empty
  // plan_name leaves the price without a nickname.
  void set_subscription_plan(std::string_view id, std::string price_id, std::string plan_name,
                             int64_t current_period_end, bool cancel_at_period_end);
  // Adds a customer as if it had been created, so that it can be deleted or used in sessions.
  void add_customer(std::string id, std::string name = "", std::string email = "");
  // Whether the customer exists (created and not deleted).
  bool has_customer(std::string_view id) const;

  // Every request received so far, in arrival order, including those that were failed,
  // delayed or cut off.
  std::vector<RecordedRequest> requests() const;
  // How many requests had a path beginning with path_prefix.
  size_t count(std::string_view path_prefix) const;
  void clear_requests();
  // How many TCP connections have been accepted so far (clients that reuse connections keep
  // this low).
  size_t connection_count() const;
  // How many connections are open now: a client that goes away, also while its request waits
  // on a delay, is no longer counted.
  size_t open_connections() const;

  // The next n requests (any path) get status and the service's error body with message
  // (type "api_error"), instead of their normal answer.
  void fail_next(int n, int status, std::string message);
  // The next n requests (any path) get exactly this status and body, with the given type.
  void reply_next(int n, int status, std::string body,
                  std::string content_type = "application/json");
  // Requests whose path begins with path_prefix get status and the service's error body with
  // message (type "invalid_request_error" below 500, else "api_error"), n times, or every time
  // until clear_path_failures() when n is -1. Injected answers (fail_next...) come first.
  void fail_path(std::string path_prefix, int n, int status, std::string message);
  void clear_path_failures();
  // The next n requests are read and recorded, and their connection is closed without an answer.
  void close_connection_next(int n);
  // Requests whose path begins with path_prefix wait this long before being answered (or until
  // stop()). A zero delay removes the entry.
  void set_delay(std::string path_prefix, std::chrono::milliseconds delay);
  // Answers every request waiting on a delay now, as if its delay had passed. Requests that
  // arrive afterwards wait as set_delay says.
  void release_delayed();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
