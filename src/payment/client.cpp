#include "payment/client.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "curl/easy_options.h"
#include "curl/loop.h"
#include "payment/form_encoder.h"
#include "payment/json.h"

namespace payment {

namespace {
constexpr std::string_view kKeyRefusedCause = "the payment service refuses the secret key";
}  // namespace

bool is_key_refused(const base::Error& err) { return err && err.cause() == kKeyRefusedCause; }

namespace {

// The kinds of failure ServiceHealth names; the index is what Impl keeps.
constexpr std::string_view kFailureKinds[] = {"key_refused", "network", "server_error",
                                              "rate_limited", "request_refused", "bad_answer"};
enum FailureKind : int {
  kNoFailure = -1,
  kKeyRefused = 0,
  kNetwork,
  kServerError,
  kRateLimited,
  kRequestRefused,
  kBadAnswer,
  kNotSent,  // no key, or the request could not be made: the service was not asked
};
// How often the refused key is logged at most.
constexpr std::chrono::seconds kKeyRefusedLogEvery{60};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An answer larger than this is cut off and reported as an error; the service's answers to the
// five operations are a few KiB.
constexpr size_t kMaxAnswerBytes = 1 << 20;
// Idle easy handles kept for reuse; more are cleaned up. The connections themselves live in
// the loop's multi handle and are reused by any handle.
constexpr size_t kMaxIdleHandles = 64;
constexpr milliseconds kMaxBackoff{2000};

// Request methods, as static texts: a method is passed as a view to the coroutines that send it.
constexpr std::string_view kGet = "GET";
constexpr std::string_view kPost = "POST";
constexpr std::string_view kDelete = "DELETE";

namespace asio = boost::asio;

void global_init_once() {
  // libcurl's process-wide set-up, done before the first handle exists.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Easy handles waiting for reuse, which saves setting one up per call.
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

// An easy handle taken from the pool for one operation; cleared and given back at the end,
// also when the operation is cancelled (the loop has let go of it by then).
class HandleLease {
 public:
  explicit HandleLease(HandlePool& pool) : pool_(pool), handle_(pool.take()) {}
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  ~HandleLease() {
    if (handle_ == nullptr) return;
    curl_easy_reset(handle_);
    pool_.give(handle_);
  }
  CURL* get() const { return handle_; }

 private:
  HandlePool& pool_;
  CURL* handle_;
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
  if (line.size() > name.size() && base::equal_ignoring_ascii_case(line.substr(0, name.size()), name))
    t->should_retry = std::string(base::trim(line.substr(name.size())));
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

// The member name of an object when it is an object itself, else nullptr.
const boost::json::object* object_member(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = member(o, name);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

// The member name when it is a non-empty text, else nothing.
std::optional<std::string> optional_text(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = member(o, name);
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return std::string(v->as_string());
}

// The member name when it is a whole number that fits 64 bits, else nothing.
std::optional<int64_t> optional_integer(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = member(o, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->as_uint64());
  }
  return std::nullopt;
}

// The plan and period fields of a subscription answer, each read when present and of the
// right type: items.data[0].price.{id, nickname, product.name}, current_period_end (at the top
// or, in newer answers, on the item) and cancel_at_period_end.
void read_plan(const boost::json::object& answer, Subscription& s) {
  const boost::json::object* item = nullptr;
  if (const auto* items = object_member(answer, "items")) {
    const boost::json::value* data = member(*items, "data");
    if (data != nullptr && data->is_array() && !data->as_array().empty() &&
        data->as_array().front().is_object()) {
      item = &data->as_array().front().as_object();
    }
  }
  if (item != nullptr) {
    if (const auto* price = object_member(*item, "price")) {
      s.price_id = optional_text(*price, "id").value_or("");
      if (auto nickname = optional_text(*price, "nickname")) {
        s.plan_name = std::move(*nickname);
      } else if (const auto* product = object_member(*price, "product")) {
        s.plan_name = optional_text(*product, "name").value_or("");
      }
    }
  }
  if (auto end = optional_integer(answer, "current_period_end")) {
    s.current_period_end = *end;
  } else if (item != nullptr) {
    s.current_period_end = optional_integer(*item, "current_period_end").value_or(0);
  }
  if (const auto* v = member(answer, "cancel_at_period_end"); v != nullptr && v->is_bool()) {
    s.cancel_at_period_end = v->as_bool();
  }
}

}  // namespace

struct Client::Impl {
  ClientOptions options;
  std::shared_ptr<curl::Loop> loop;
  HandlePool pool;

  // What one call gave: the JSON object of a 2xx answer or the error, and the call's name
  // ("payment service: POST /v1/customers") for further errors.
  struct Answer {
    base::Result<boost::json::object> object;
    std::string what;
    int failure = kNoFailure;  // a FailureKind
  };

  std::atomic<bool> up{true};
  std::atomic<int> last_failure{kNoFailure};
  std::atomic<bool> key_refused{false};
  // When the refused key was last logged (steady clock, milliseconds); 0: never.
  std::atomic<int64_t> key_logged_ms{0};
  void note_outcome(const Answer& a);

  // Sends one request (with its retries) and gives the answer; counted in the call stats.
  base::Task<Answer> call(std::string_view method, std::string path, std::string body);
  base::Task<Answer> send(std::string_view method, std::string path, std::string body);
  // A call whose answer matters for one text member (an id, a secret, a URL): that member.
  base::Task<base::Result<std::string>> call_for_text(std::string_view method, std::string path,
                                                      std::string body, std::string_view member);

  // Counters of the calls by operation (see Client::call_stats).
  static constexpr std::string_view kOperations[] = {"create_customer", "delete_customer",
                                                     "create_customer_session",
                                                     "create_portal_session", "get_subscription"};
  struct Counters {
    std::atomic<uint64_t> ok{0}, failed{0}, ok_micros{0}, failed_micros{0};
  };
  Counters counters[std::size(kOperations)];
  static size_t operation_of(std::string_view method, std::string_view path) {
    if (path.rfind("/v1/customer_sessions", 0) == 0) return 2;
    if (path.rfind("/v1/billing_portal/", 0) == 0) return 3;
    if (path.rfind("/v1/subscriptions", 0) == 0) return 4;
    return method == "DELETE" ? 1 : 0;
  }
  base::Task<Transfer> attempt(CURL* h, std::string_view method, const std::string& url,
                               const std::string& body, curl_slist* headers, milliseconds limit);
  base::Error finish(const Transfer& t, const std::string& what);
  // The text with every occurrence of the secret key blotted out: the service echoes some of
  // what it is sent, and no error may carry the key into a log.
  std::string scrub(std::string text) const;

  base::Task<base::Result<Customer>> create_customer(std::string name, std::string email);
  base::Task<base::Result<Customer>> delete_customer(std::string id);
  base::Task<base::Result<CustomerSession>> create_customer_session(std::string customer);
  base::Task<base::Result<PortalSession>> create_portal_session(std::string customer,
                                                                std::string return_url);
  base::Task<base::Result<Subscription>> get_subscription(std::string id);
};

std::string Client::Impl::scrub(std::string text) const {
  const std::string& key = options.secret_key;
  if (key.empty()) return text;
  for (size_t i = text.find(key); i != std::string::npos; i = text.find(key, i)) {
    text.replace(i, key.size(), "[redacted]");
  }
  return text;
}

base::Task<Transfer> Client::Impl::attempt(CURL* h, std::string_view method,
                                           const std::string& url, const std::string& body,
                                           curl_slist* headers, milliseconds limit) {
  // The transfer's callbacks write into this frame, which stays put while the loop runs them.
  Transfer t;
  char failure[CURL_ERROR_SIZE] = {};
  // Reset clears every option of the last operation; connections stay in the loop's cache.
  curl_easy_reset(h);
  curl::EasyOptions set(h);
  set(CURLOPT_URL, url.c_str())(CURLOPT_PROTOCOLS_STR, "http,https")(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit.count(), 1)));
  set(CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::max<int64_t>(std::min(limit, options.connect_timeout).count(), 1)));
  set(CURLOPT_HTTPHEADER, headers);
  const std::string user_agent(kClientName);
  set(CURLOPT_USERAGENT, user_agent.c_str());
  set(CURLOPT_WRITEFUNCTION, on_body)(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_HEADERFUNCTION, on_header)(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_ERRORBUFFER, failure)(CURLOPT_TCP_KEEPALIVE, 1L);
  if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    set(CURLOPT_POST, 1L)(CURLOPT_POSTFIELDS, body.c_str());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.data());
  }
  if (set.code() != CURLE_OK) {
    // Not sent at all: answered like a transfer that failed before it began.
    curl_easy_reset(h);
    t.code = set.code();
    t.failure = set.error().text();
    co_return t;
  }
  t.code = co_await loop->perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.code != CURLE_OK) t.failure = failure[0] ? failure : curl_easy_strerror(t.code);
  // The handle must not keep pointers into this frame (error buffer, body, callbacks' data).
  curl_easy_reset(h);
  co_return t;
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

void Client::Impl::note_outcome(const Answer& a) {
  const auto relaxed = std::memory_order_relaxed;
  if (a.failure == kNotSent) return;
  key_refused.store(a.failure == kKeyRefused, relaxed);
  up.store(a.failure == kNoFailure || a.failure == kRequestRefused || a.failure == kBadAnswer, relaxed);
  if (a.failure != kNoFailure) last_failure.store(a.failure, relaxed);
  if (a.failure != kKeyRefused) return;
  const int64_t now_ms =
      std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count() + 1;
  int64_t last = key_logged_ms.load(relaxed);
  const int64_t every = std::chrono::duration_cast<milliseconds>(kKeyRefusedLogEvery).count();
  if (last != 0 && now_ms - last < every) return;
  if (!key_logged_ms.compare_exchange_strong(last, now_ms, relaxed)) return;  // another thread logs it
  base::log::line("The payment service refuses the secret key (STRIPE_SECRET_KEY): " + a.object.err.text() +
                  "; payments are not available until the key is replaced");
}

base::Task<Client::Impl::Answer> Client::Impl::call(std::string_view method, std::string path,
                                                    std::string body) {
  const auto start = Clock::now();
  Counters& c = counters[operation_of(method, path)];
  Answer a = co_await send(method, std::move(path), std::move(body));
  note_outcome(a);
  auto micros = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  const auto relaxed = std::memory_order_relaxed;
  if (a.object.err) {
    c.failed.fetch_add(1, relaxed);
    c.failed_micros.fetch_add(micros, relaxed);
  } else {
    c.ok.fetch_add(1, relaxed);
    c.ok_micros.fetch_add(micros, relaxed);
  }
  co_return a;
}

base::Task<Client::Impl::Answer> Client::Impl::send(std::string_view method, std::string path,
                                                    std::string body) {
  Answer a;
  a.what = scrub("payment service: " + std::string(method) + " " + path);
  const std::string& what = a.what;
  const auto deadline = Clock::now() + options.total_timeout;
  a.failure = kNotSent;
  auto fail = [&](std::string text) {
    a.object.err = base::Error::make(scrub(std::move(text)));
    return std::move(a);
  };
  // No key, no call: a site without payments never reaches the service.
  if (options.secret_key.empty()) co_return fail(what + ": payments are not configured (no secret key)");
  if (options.secret_key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    co_return fail(what + ": the secret key holds a line break");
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
    if (key.err) co_return fail(what + ": " + key.err.text());
    ok = add("Content-Type: application/x-www-form-urlencoded") &&
         add("Idempotency-Key: " + key.value);
  }
  if (!ok) co_return fail(what + ": out of memory");

  HandleLease handle(pool);
  if (handle.get() == nullptr) co_return fail(what + ": cannot make a libcurl handle");
  const std::string url = options.api_base + path;

  Transfer t;
  std::optional<asio::steady_timer> pause_timer;
  for (int tries = 0;; ++tries) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;  // t holds the last try's outcome
    t = co_await attempt(handle.get(), method, url, body, headers.get(), left);
    if (!worth_retrying(t) || tries >= options.max_retries) break;
    milliseconds pause = std::min(options.retry_backoff * (1 << std::min(tries, 10)), kMaxBackoff);
    if (Clock::now() + pause >= deadline) break;
    if (!pause_timer) pause_timer.emplace(co_await asio::this_coro::executor);
    pause_timer->expires_after(pause);
    co_await pause_timer->async_wait(asio::use_awaitable);
  }

  if (t.too_large) {
    a.failure = kBadAnswer;
  } else if (t.code != CURLE_OK || t.status == 0) {
    a.failure = kNetwork;
  } else if (t.status == 401) {
    a.failure = kKeyRefused;
  } else if (t.status == 429) {
    a.failure = kRateLimited;
  } else if (t.status >= 500) {
    a.failure = kServerError;
  } else if (t.status < 200 || t.status >= 300) {
    a.failure = kRequestRefused;
  } else {
    a.failure = kNoFailure;
  }
  if (t.code == CURLE_OK && t.status == 0) co_return fail(what + ": no time left to send the request");
  if (base::Error e = finish(t, what)) {
    if (a.failure == kKeyRefused) {
      a.object.err = base::Error::make(scrub(e.text())).because(std::string(kKeyRefusedCause));
      co_return a;
    }
    co_return fail(e.text());
  }
  a.failure = kBadAnswer;
  auto parsed = parse_json(t.body);
  if (parsed.err) co_return fail(what + ": the answer is not JSON: " + parsed.err.text());
  if (!parsed.value.is_object()) co_return fail(what + ": the answer is not a JSON object");
  a.failure = kNoFailure;
  a.object.value = std::move(parsed.value.as_object());
  co_return a;
}

base::Task<base::Result<std::string>> Client::Impl::call_for_text(std::string_view method, std::string path,
                                                                  std::string body, std::string_view member) {
  auto answer = co_await call(method, std::move(path), std::move(body));
  if (answer.object.err) co_return answer.object.err;
  co_return text_member(answer.object.value, member, answer.what);
}

base::Task<base::Result<Customer>> Client::Impl::create_customer(std::string name,
                                                                 std::string email) {
  std::string form = form_encode({{"name", name}, {"email", email}});
  auto id = co_await call_for_text(kPost, "/v1/customers", std::move(form), "id");
  co_return base::Result<Customer>{{std::move(id.value)}, id.err};
}

base::Task<base::Result<Customer>> Client::Impl::delete_customer(std::string id) {
  auto deleted = co_await call_for_text(kDelete, "/v1/customers/" + escape_component(id), {}, "id");
  co_return base::Result<Customer>{{std::move(deleted.value)}, deleted.err};
}

base::Task<base::Result<CustomerSession>> Client::Impl::create_customer_session(
    std::string customer) {
  std::string form =
      form_encode({{"customer", customer}, {"components[pricing_table][enabled]", "true"}});
  auto secret = co_await call_for_text(kPost, "/v1/customer_sessions", std::move(form), "client_secret");
  co_return base::Result<CustomerSession>{{std::move(secret.value)}, secret.err};
}

base::Task<base::Result<PortalSession>> Client::Impl::create_portal_session(
    std::string customer, std::string return_url) {
  std::string form = form_encode({{"customer", customer}, {"return_url", return_url}});
  auto url = co_await call_for_text(kPost, "/v1/billing_portal/sessions", std::move(form), "url");
  co_return base::Result<PortalSession>{{std::move(url.value)}, url.err};
}

base::Task<base::Result<Subscription>> Client::Impl::get_subscription(std::string id) {
  base::Result<Subscription> r;
  auto answer = co_await call(kGet, "/v1/subscriptions/" + escape_component(id), {});
  if (answer.object.err) co_return answer.object.err;
  auto sid = text_member(answer.object.value, "id", answer.what);
  auto status = text_member(answer.object.value, "status", answer.what);
  if (sid.err || status.err) {
    r.err = sid.err ? sid.err : status.err;
    co_return r;
  }
  r.value.id = std::move(sid.value);
  r.value.status = std::move(status.value);
  read_plan(answer.object.value, r.value);
  co_return r;
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  while (impl_->options.api_base.ends_with('/')) impl_->options.api_base.pop_back();
  global_init_once();
  impl_->loop = impl_->options.loop ? impl_->options.loop : std::make_shared<curl::Loop>();
}

Client::~Client() = default;

bool Client::configured() const { return !impl_->options.secret_key.empty(); }

ServiceHealth Client::health() const {
  const auto relaxed = std::memory_order_relaxed;
  ServiceHealth h;
  h.up = impl_->up.load(relaxed);
  h.key_refused = impl_->key_refused.load(relaxed);
  int last = impl_->last_failure.load(relaxed);
  if (last >= 0 && last < static_cast<int>(std::size(kFailureKinds))) h.last_error_kind = std::string(kFailureKinds[last]);
  return h;
}

std::vector<Client::CallStats> Client::call_stats() const {
  std::vector<CallStats> out;
  const auto relaxed = std::memory_order_relaxed;
  for (size_t i = 0; i < std::size(Impl::kOperations); ++i) {
    const Impl::Counters& c = impl_->counters[i];
    CallStats s;
    s.operation = Impl::kOperations[i];
    s.ok = c.ok.load(relaxed);
    s.failed = c.failed.load(relaxed);
    s.ok_time = std::chrono::microseconds(c.ok_micros.load(relaxed));
    s.failed_time = std::chrono::microseconds(c.failed_micros.load(relaxed));
    out.push_back(s);
  }
  return out;
}

// The operations copy their arguments into the coroutine's own strings here, so that callers'
// views need not outlive the call.

base::Task<base::Result<Customer>> Client::create_customer(std::string_view name,
                                                           std::string_view email) const {
  return impl_->create_customer(std::string(name), std::string(email));
}

base::Task<base::Result<Customer>> Client::delete_customer(std::string_view id) const {
  return impl_->delete_customer(std::string(id));
}

base::Task<base::Result<CustomerSession>> Client::create_customer_session(
    std::string_view customer) const {
  return impl_->create_customer_session(std::string(customer));
}

base::Task<base::Result<PortalSession>> Client::create_portal_session(
    std::string_view customer, std::string_view return_url) const {
  return impl_->create_portal_session(std::string(customer), std::string(return_url));
}

base::Task<base::Result<Subscription>> Client::get_subscription(std::string_view id) const {
  return impl_->get_subscription(std::string(id));
}

}  // namespace payment
