#pragma once
// The payment service's REST interface: five operations, each giving a result record that always
// exists (empty fields on failure) and an error carrying the service's own message.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace payment {

inline constexpr std::string_view kApiVersion = "2024-04-10";

struct ClientOptions {
  std::string secret_key;                          // STRIPE_SECRET_KEY; never logged
  std::string api_base = "https://api.stripe.com";  // STRIPE_API_BASE
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{30000};
  int max_retries = 2;  // network failures, 429 and 5xx; POSTs carry an Idempotency-Key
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
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();

  // POST /v1/customers with name and email.
  base::Result<Customer> create_customer(std::string_view name, std::string_view email) const;
  // DELETE /v1/customers/{id}.
  base::Result<Customer> delete_customer(std::string_view id) const;
  // POST /v1/customer_sessions with customer and components[pricing_table][enabled]=true.
  base::Result<CustomerSession> create_customer_session(std::string_view customer) const;
  // POST /v1/billing_portal/sessions with customer and return_url.
  base::Result<PortalSession> create_portal_session(std::string_view customer,
                                                    std::string_view return_url) const;
  // GET /v1/subscriptions/{id}.
  base::Result<Subscription> get_subscription(std::string_view id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace payment
