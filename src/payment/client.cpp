#include "payment/client.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/json.hpp>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "payment/form.h"
#include "payment/json.h"

namespace payment {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An answer larger than this is cut off and reported as an error; the service's answers to the
// five operations are a few KiB.
constexpr size_t kMaxAnswerBytes = 1 << 20;
// Idle easy handles (and their open connections) kept for reuse; more are closed.
constexpr size_t kMaxIdleHandles = 16;
constexpr milliseconds kMaxBackoff{2000};

void global_init_once() {
  // libcurl's process-wide set-up, done before the first handle exists.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Easy handles waiting for reuse. A handle keeps its connections open between operations, so
// reusing it saves the TCP and TLS set-up.
class HandlePool {
 public:
  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }
  // A handle of the pool or a new one; nullptr when libcurl cannot make one.
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What one try of a request gave.
struct Transfer {
  CURLcode code = CURLE_OK;
  std::string failure;  // libcurl's description when code is not CURLE_OK
  long status = 0;
  std::string body;
  bool too_large = false;
  std::string should_retry;  // the service's "Stripe-Should-Retry" advice, if any
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > kMaxAnswerBytes) {
    t->too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  constexpr std::string_view name = "stripe-should-retry:";
  if (line.size() > name.size() &&
      std::equal(name.begin(), name.end(), line.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    std::string_view v = line.substr(name.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) {
      v.remove_suffix(1);
    }
    t->should_retry = std::string(v);
  }
  return size * n;
}

bool network_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
}

bool worth_retrying(const Transfer& t) {
  if (t.should_retry == "false") return false;
  if (t.should_retry == "true") return true;
  if (t.code != CURLE_OK) return !t.too_large && network_failure(t.code);
  return t.status == 429 || t.status >= 500;
}

// A random version-4 UUID: the same for every try of one POST, so that the service acts on
// the request once however many tries reach it.
base::Result<std::string> new_idempotency_key() {
  base::Result<std::string> r;
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    r.err = base::Error::make("payment service: the random source failed");
    return r;
  }
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string hex = base::hex_encode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
  r.value = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
            hex.substr(16, 4) + "-" + hex.substr(20);
  return r;
}

// The text member name of an answer object, or an error naming what is missing.
base::Result<std::string> text_member(const boost::json::object& o, std::string_view name,
                                      const std::string& what) {
  base::Result<std::string> r;
  const boost::json::value* v = member(o, name);
  if (v == nullptr || !v->is_string()) {
    r.err =
        base::Error::make(what + ": the answer has no text member \"" + std::string(name) + "\"");
    return r;
  }
  r.value = std::string(v->as_string());
  return r;
}

}  // namespace

struct Client::Impl {
  ClientOptions options;
  HandlePool pool;

  // Sends one request (with its retries) and gives the JSON object of a 2xx answer.
  base::Result<boost::json::object> call(std::string_view method, const std::string& path,
                                         const std::string& body, std::string& what);
  Transfer attempt(CURL* h, std::string_view method, const std::string& url,
                   const std::string& body, curl_slist* headers, milliseconds limit);
  base::Error finish(const Transfer& t, const std::string& what);
  // The text with every occurrence of the secret key blotted out: the service echoes some of
  // what it is sent, and no error may carry the key into a log.
  std::string scrub(std::string text) const;
};

std::string Client::Impl::scrub(std::string text) const {
  const std::string& key = options.secret_key;
  if (key.empty()) return text;
  for (size_t i = text.find(key); i != std::string::npos; i = text.find(key, i)) {
    text.replace(i, key.size(), "[redacted]");
  }
  return text;
}

Transfer Client::Impl::attempt(CURL* h, std::string_view method, const std::string& url,
                               const std::string& body, curl_slist* headers, milliseconds limit) {
  Transfer t;
  char failure[CURL_ERROR_SIZE] = {};
  // Reset clears every option of the last operation but keeps the open connections.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // many threads: no SIGALRM for timeouts
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit.count(), 1)));
  curl_easy_setopt(
      h, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::max<int64_t>(std::min(limit, options.connect_timeout).count(), 1)));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kClientName).c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, failure);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  t.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.code != CURLE_OK) t.failure = failure[0] ? failure : curl_easy_strerror(t.code);
  // The handle must not keep pointers into this frame (error buffer, body, callbacks' data).
  curl_easy_reset(h);
  return t;
}

base::Error Client::Impl::finish(const Transfer& t, const std::string& what) {
  if (t.too_large) {
    return base::Error::make(what + ": the answer is larger than " +
                             std::to_string(kMaxAnswerBytes) + " bytes");
  }
  if (t.code != CURLE_OK) return base::Error::make(what + ": " + t.failure);
  if (t.status >= 200 && t.status < 300) return {};
  // The service's error body: {"error": {"message": "...", "type": "...", ...}}.
  auto parsed = parse_json(t.body);
  if (!parsed.err && parsed.value.is_object()) {
    if (const auto* e = member(parsed.value.as_object(), "error"); e && e->is_object()) {
      if (const auto* m = member(e->as_object(), "message"); m && m->is_string()) {
        return base::Error::make(std::string(m->as_string()));
      }
    }
  }
  return base::Error::make(what + ": HTTP status " + std::to_string(t.status));
}

base::Result<boost::json::object> Client::Impl::call(std::string_view method,
                                                     const std::string& path,
                                                     const std::string& body, std::string& what) {
  base::Result<boost::json::object> r;
  what = scrub("payment service: " + std::string(method) + " " + path);
  const auto deadline = Clock::now() + options.total_timeout;
  auto fail = [&](std::string text) {
    r.err = base::Error::make(scrub(std::move(text)));
    return r;
  };
  if (options.secret_key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return fail(what + ": the secret key holds a line break");
  }

  Slist headers;
  auto add = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l == nullptr) return false;
    (void)headers.release();
    headers.reset(l);
    return true;
  };
  bool ok = add("Authorization: Bearer " + options.secret_key) &&
            add("Stripe-Version: " + std::string(kApiVersion)) && add("Accept: application/json") &&
            add("Expect:");
  if (ok && method == "POST") {
    auto key = new_idempotency_key();
    if (key.err) return fail(what + ": " + key.err.text());
    ok = add("Content-Type: application/x-www-form-urlencoded") &&
         add("Idempotency-Key: " + key.value);
  }
  if (!ok) return fail(what + ": out of memory");

  global_init_once();
  CURL* h = pool.take();
  if (h == nullptr) return fail(what + ": cannot make a libcurl handle");
  const std::string url = options.api_base + path;

  Transfer t;
  for (int tries = 0;; ++tries) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;  // t holds the last try's outcome
    t = attempt(h, method, url, body, headers.get(), left);
    if (!worth_retrying(t) || tries >= options.max_retries) break;
    milliseconds pause = std::min(options.retry_backoff * (1 << std::min(tries, 10)), kMaxBackoff);
    if (Clock::now() + pause >= deadline) break;
    std::this_thread::sleep_for(pause);
  }
  pool.give(h);

  if (t.code == CURLE_OK && t.status == 0) return fail(what + ": no time left to send the request");
  if (base::Error e = finish(t, what)) return fail(e.text());
  auto parsed = parse_json(t.body);
  if (parsed.err) return fail(what + ": the answer is not JSON: " + parsed.err.text());
  if (!parsed.value.is_object()) return fail(what + ": the answer is not a JSON object");
  r.value = std::move(parsed.value.as_object());
  return r;
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  while (impl_->options.api_base.ends_with('/')) impl_->options.api_base.pop_back();
  global_init_once();
}

Client::~Client() = default;

base::Result<Customer> Client::create_customer(std::string_view name,
                                               std::string_view email) const {
  base::Result<Customer> r;
  std::string what;
  auto answer =
      impl_->call("POST", "/v1/customers", form_encode({{"name", name}, {"email", email}}), what);
  if (answer.err) {
    r.err = answer.err;
    return r;
  }
  auto id = text_member(answer.value, "id", what);
  if (id.err) {
    r.err = id.err;
    return r;
  }
  r.value.id = std::move(id.value);
  return r;
}

base::Result<Customer> Client::delete_customer(std::string_view id) const {
  base::Result<Customer> r;
  std::string what;
  auto answer = impl_->call("DELETE", "/v1/customers/" + escape_component(id), "", what);
  if (answer.err) {
    r.err = answer.err;
    return r;
  }
  auto deleted = text_member(answer.value, "id", what);
  if (deleted.err) {
    r.err = deleted.err;
    return r;
  }
  r.value.id = std::move(deleted.value);
  return r;
}

base::Result<CustomerSession> Client::create_customer_session(std::string_view customer) const {
  base::Result<CustomerSession> r;
  std::string what;
  auto answer = impl_->call(
      "POST", "/v1/customer_sessions",
      form_encode({{"customer", customer}, {"components[pricing_table][enabled]", "true"}}), what);
  if (answer.err) {
    r.err = answer.err;
    return r;
  }
  auto secret = text_member(answer.value, "client_secret", what);
  if (secret.err) {
    r.err = secret.err;
    return r;
  }
  r.value.client_secret = std::move(secret.value);
  return r;
}

base::Result<PortalSession> Client::create_portal_session(std::string_view customer,
                                                          std::string_view return_url) const {
  base::Result<PortalSession> r;
  std::string what;
  auto answer =
      impl_->call("POST", "/v1/billing_portal/sessions",
                  form_encode({{"customer", customer}, {"return_url", return_url}}), what);
  if (answer.err) {
    r.err = answer.err;
    return r;
  }
  auto url = text_member(answer.value, "url", what);
  if (url.err) {
    r.err = url.err;
    return r;
  }
  r.value.url = std::move(url.value);
  return r;
}

base::Result<Subscription> Client::get_subscription(std::string_view id) const {
  base::Result<Subscription> r;
  std::string what;
  auto answer = impl_->call("GET", "/v1/subscriptions/" + escape_component(id), "", what);
  if (answer.err) {
    r.err = answer.err;
    return r;
  }
  auto sid = text_member(answer.value, "id", what);
  auto status = text_member(answer.value, "status", what);
  if (sid.err || status.err) {
    r.err = sid.err ? sid.err : status.err;
    return r;
  }
  r.value = {std::move(sid.value), std::move(status.value)};
  return r;
}

}  // namespace payment
