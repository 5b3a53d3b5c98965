#pragma once
// The payment service's REST interface: five operations, each giving a result record that always
// exists (empty fields on failure) and an error carrying the service's own message.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"

namespace curl {
class Loop;
}

namespace payment {

inline constexpr std::string_view kApiVersion = "2024-04-10";
// How this client names itself to the service (User-Agent) and in its messages.
inline constexpr std::string_view kClientName = "members-site/1.0";

struct ClientOptions {
  std::string secret_key;                          // STRIPE_SECRET_KEY; never logged
  std::string api_base = "https://api.stripe.com";  // STRIPE_API_BASE, without a trailing "/"
  // Limit for opening one connection.
  std::chrono::milliseconds connect_timeout{5000};
  // Limit for a whole operation, retries and the pauses between them included. A member waits
  // on most calls (registration, the subscription and billing pages): 8 s, then the page goes
  // on without the service.
  std::chrono::milliseconds total_timeout{8000};
  int max_retries = 2;  // network failures, 429 and 5xx; POSTs carry an Idempotency-Key
  // Pause before the first retry; it doubles for each further one (at most 2 s).
  std::chrono::milliseconds retry_backoff{100};
  // The event loop that carries the requests, shared with other users of libcurl in the
  // process (mail, say). Without one the client starts a loop of its own.
  std::shared_ptr<curl::Loop> loop;
};

// Whether err is of a call the service answered 401: it refuses the secret key, and every call
// fails the same way until the key is changed. The error's text is the service's own message,
// its cause "the payment service refuses the secret key".
bool is_key_refused(const base::Error& err);

// How the service answered lately, for the metrics and the pages.
struct ServiceHealth {
  // Whether the last call that was sent reached the service and was not refused for the key,
  // a server error or a rate limit (an answer refusing the request itself counts as up).
  bool up = true;
  // The kind of the last failed call: "key_refused", "network", "server_error",
  // "rate_limited", "request_refused" or "bad_answer"; empty while none failed.
  std::string last_error_kind;
  // The last call sent was answered 401.
  bool key_refused = false;
};

struct Customer {
  std::string id;
};
struct CustomerSession {
  std::string client_secret;
};
struct PortalSession {
  std::string url;
};
struct Subscription {
  std::string id;
  std::string status;
  // The first item's price: its id, and its nickname or else its product's name (when the
  // product is expanded in the answer). Empty when the answer does not say.
  std::string price_id;
  std::string plan_name;
  // End of the current billing period, in seconds since the Unix epoch; 0 when not given.
  int64_t current_period_end = 0;
  // Whether the subscription ends at the end of the current period instead of renewing.
  bool cancel_at_period_end = false;
};

// The client for the service's REST interface. Every operation sends "Authorization: Bearer
// <secret_key>" and "Stripe-Version: 2024-04-10", form-encodes its parameters, and reads the
// service's JSON answer. On failure the record is empty and the error's text is the service's
// own message (error.message of its error body), or else names the HTTP status or the network
// failure; the secret key appears in no error text.
//
// Connections are kept open and reused. A network failure, a 429 or a 5xx answer is tried
// again up to max_retries times, within total_timeout, after a pause waited on a timer; every
// try of one POST carries the same random Idempotency-Key, so the service acts at most once.
//
// The operations are coroutines: while one waits for the service it holds no thread, and it
// resumes on the executor of its caller. The arguments are copied before the first wait, so
// they need not outlive the call; the Client must. If the awaiting coroutine is cancelled
// (terminal), the request in flight is abandoned (its connection closed) and the operation
// throws boost::system::system_error(operation_aborted).
//
// Thread-safe: the operations may be called from many threads and executors at once.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();

  // Whether a secret key is set. Without one the application makes no call at all.
  bool configured() const;

  // POST /v1/customers with name and email; the record holds the new customer's id.
  base::Task<base::Result<Customer>> create_customer(std::string_view name,
                                                     std::string_view email) const;
  // DELETE /v1/customers/{id}; the record holds the deleted customer's id.
  base::Task<base::Result<Customer>> delete_customer(std::string_view id) const;
  // POST /v1/customer_sessions with customer and components[pricing_table][enabled]=true.
  base::Task<base::Result<CustomerSession>> create_customer_session(
      std::string_view customer) const;
  // POST /v1/billing_portal/sessions with customer and return_url.
  base::Task<base::Result<PortalSession>> create_portal_session(
      std::string_view customer, std::string_view return_url) const;
  // GET /v1/subscriptions/{id}. Ids in paths are escaped as URL query components and sent
  // unchanged otherwise, even when empty. id and status are required in the answer; the plan
  // and period fields are read when present.
  base::Task<base::Result<Subscription>> get_subscription(std::string_view id) const;

  // The outcome of the last calls. A refused key is logged by the client itself, once a
  // minute at most, so callers need not log those errors (is_key_refused). Thread-safe.
  ServiceHealth health() const;

  // Calls made so far by one operation ("create_customer", "delete_customer",
  // "create_customer_session", "create_portal_session", "get_subscription"), by outcome, with
  // their total time (retries included). Calls cancelled before an outcome are not counted.
  struct CallStats {
    std::string_view operation;
    uint64_t ok = 0;
    uint64_t failed = 0;
    std::chrono::microseconds ok_time{0};
    std::chrono::microseconds failed_time{0};
  };
  // One entry per operation, in the order above. Thread-safe.
  std::vector<CallStats> call_stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace payment
