/*
 * Runs a fake payment-service HTTP server on its own thread for tests: an event-loop thread
 * accepts connections, and each connection's coroutine reads requests, records them, optionally
 * waits out a delay, and writes the chosen answer. Test code on other threads changes the
 * behaviour through the public methods, which lock State::mu around the shared tables, while the
 * acceptor, sockets and connection set are touched only on the loop's thread, so stop() and
 * release_delayed() post their work there. Each answer is chosen in a fixed order: injected
 * one-shot answers, then path failures, then the key check, then idempotency replay, then the
 * routes.
 */
#include "support/fake_stripe.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Every awaited operation returns its error_code in a tuple instead of throwing, so each failure
// is handled inline by the caller.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Compares lengths first, then each byte case-folded through unsigned char, since std::tolower on
// a negative char is undefined.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives -1 for anything that is not a hex digit, which unescape treats as a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as forms and query components use it; a broken escape stays as it is.
std::string unescape(std::string_view s, bool plus_is_space) {
  // For example "a+b%20c" gives "a b c" when plus_is_space is set; with it unset, as for paths,
  // the '+' is kept.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&', then on the first '=': "a=1&&flag&a=2" gives a="2" and flag="", because empty
// pairs are skipped, a missing '=' means an empty value, and a later duplicate overwrites.
std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> form;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    // Covers "&&" and a trailing '&'; body has already been advanced, so the loop still ends.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = unescape(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1), true);
    form[key] = value;
  }
  return form;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// error_body("boom", "api_error") gives {"error":{"message":"boom","type":"api_error"}}.
std::string error_body(std::string_view message, std::string_view type) {
  return "{\"error\":{\"message\":" + json_string(message) + ",\"type\":" + json_string(type) +
         "}}";
}

// Defaults to an empty 200 JSON answer; check_customer returns this default to mean the customer
// passed.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool close = false;  // cut the connection without answering
};

// Queued by reply_next, fail_next and close_connection_next, and taken one per request, oldest
// first.
struct Injected {
  enum Kind { kReply, kClose } kind = kReply;
  Answer answer;
};

struct Customer {
  std::string name;
  std::string email;
};

struct Subscription {
  std::string status;
  std::string customer;
  std::string price_id = "price_monthly";
  std::string plan_name = "Monthly";
  int64_t current_period_end = 0;
  bool cancel_at_period_end = false;
};

// One accepted connection; touched on the service's thread only.
struct Connection {
  // The timer shares the socket's executor, so both of its waits in wait_delay run on the loop's
  // thread.
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;  // a delayed answer's wait
  bool released = false;     // the wait was ended early, to answer now
};

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return "";
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequal(h.first, name); });
}

// Fields above mu are set before the thread starts or are used only on the loop's thread; those
// from mu on are shared with test threads and read or written only under mu.
struct FakeStripe::State {
  std::string secret_key;
  // A concurrency hint of 1 matches the single thread that runs this context.
  asio::io_context ioc{1};
  // Keeps ioc.run() from returning while no connection is open; close_all resets it so the thread
  // ends once every coroutine has finished.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread thread;
  std::set<std::shared_ptr<Connection>> connections;  // the service's thread only

  mutable std::mutex mu;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  std::deque<Injected> injected;
  struct PathFailure {
    std::string prefix;
    int left;  // -1: always
    Answer answer;
  };
  std::vector<PathFailure> path_failures;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> delays;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, Subscription, std::less<>> subscriptions;
  std::map<std::string, Customer, std::less<>> customers;
  std::map<std::string, Answer> idempotent_answers;  // by Idempotency-Key and path
  int next_customer = 1;
  int next_session = 1;
  int next_portal = 1;
  int next_request_id = 1;
  size_t accepted = 0;
  size_t open = 0;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Connection> c);
  // Waits out a delay; false when the client went away or the service stopped meanwhile.
  asio::awaitable<bool> wait_delay(Connection& c, std::chrono::milliseconds delay);
  // Records the request and gives how long to wait before answering it.
  std::chrono::milliseconds record(const RecordedRequest& r);
  Answer answer(const RecordedRequest& r);
  Answer route(const RecordedRequest& r);
  Answer check_customer(const std::map<std::string, std::string>& form, std::string& id);
  void close_all();
  void release_all();
};

// Runs until close_all closes the acceptor; the pending accept then fails and is_open() is false,
// which ends the loop.
asio::awaitable<void> FakeStripe::State::accept_loop() {
  asio::steady_timer pause(ioc);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    // Checked before ec so a shutdown is told apart from a transient accept failure.
    if (!acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, say: try again shortly rather than spin.
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
      continue;
    }
    {
      std::lock_guard lock(mu);
      ++accepted;
      ++open;
    }
    auto c = std::make_shared<Connection>(std::move(socket));
    // The set lets close_all and release_all reach every live connection; serve removes its entry
    // when it ends.
    connections.insert(c);
    asio::co_spawn(ioc, serve(c), asio::detached);
  }
}

// Races the timer against the socket becoming readable, so a client that disconnects mid-delay is
// noticed at once and open_connections drops.
asio::awaitable<bool> FakeStripe::State::wait_delay(Connection& c,
                                                    std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  c.timer.expires_after(delay);
  // Reset here so a release_all from before this delay began does not end it early.
  c.released = false;
  bool watch_client = true;
  for (;;) {
    if (!watch_client) {
      auto [ec] = co_await c.timer.async_wait(kTuple);
      // Success is the timer expiring, or its cancellation coming from release_all; a cancellation
      // from close_all leaves released false and gives false.
      co_return !ec || c.released;
    }
    auto which = co_await (c.timer.async_wait(kTuple) ||
                           c.socket.async_wait(tcp::socket::wait_read, kTuple));
    // Timer won: same rule as above.
    if (which.index() == 0) co_return !std::get<0>(std::get<0>(which)) || c.released;
    // The readable-wait failed, as it does when close_all cancels the socket.
    if (std::get<0>(std::get<1>(which))) co_return false;
    // Readable while waiting: the end of the stream means the client went away; anything
    // else is the client's next request, read after this answer.
    char byte;
    // MSG_PEEK leaves the byte for the next async_read, and MSG_DONTWAIT keeps the loop's thread
    // from blocking when the wakeup was spurious.
    ssize_t n = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      co_return false;
    }
    // Pending data would make the readable-wait fire again at once, so from here on only the timer
    // is awaited; an EAGAIN result loops back to watching.
    if (n > 0) watch_client = false;
  }
}

// Handles requests on one connection in turn until the client closes, a write fails, an answer
// closes it, or keep-alive ends.
asio::awaitable<void> FakeStripe::State::serve(std::shared_ptr<Connection> c) {
  // Lives across iterations so bytes already read past one request, such as a pipelined next
  // request, are kept for the next read.
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(c->socket, buffer, req, kTuple);
    if (ec) break;

    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    // Only the query is cut off; the path stays percent-escaped, and routes unescape the id part
    // themselves.
    r.path = r.target.substr(0, r.target.find('?'));
    for (const auto& f : req) r.headers.emplace_back(f.name_string(), f.value());
    r.body = req.body();
    r.form = parse_form(r.body);

    // Recorded before any wait, so requests() shows a delayed or cut-off request even if it never
    // gets an answer.
    std::chrono::milliseconds delay = record(r);
    if (delay.count() > 0 && !co_await wait_delay(*c, delay)) break;
    Answer a = answer(r);
    // Breaks before writing anything, so the client sees the connection close with no response.
    if (a.close) break;

    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), req.version()};
    res.set(bhttp::field::server, "fake-stripe");
    res.set(bhttp::field::content_type, a.content_type);
    {
      std::lock_guard lock(mu);
      // The counter is under mu because every connection's coroutine uses it; ids go req_1, req_2
      // across all connections.
      res.set("Request-Id", "req_" + std::to_string(next_request_id++));
    }
    // Mirrors the client's keep-alive, so an HTTP/1.0 request or "Connection: close" ends the loop
    // after this answer.
    res.keep_alive(req.keep_alive());
    res.body() = std::move(a.body);
    res.prepare_payload();
    auto [wec, written] = co_await bhttp::async_write(c->socket, res, kTuple);
    if (wec || !res.keep_alive()) break;
  }
  // Errors are ignored because the peer may already be gone.
  error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
  // Drops the set's reference; the coroutine's own parameter keeps c alive until it returns.
  connections.erase(c);
  std::lock_guard lock(mu);
  --open;
}

// Runs on the loop's thread; only waits already in progress are affected, since wait_delay resets
// released when a new delay starts.
void FakeStripe::State::release_all() {
  for (const auto& c : connections) {
    c->released = true;
    c->timer.cancel();
  }
}

// Shutting down and cancelling each socket fails its pending read or wait, so every serve
// coroutine leaves its loop and cleans up.
void FakeStripe::State::close_all() {
  error_code ignored;
  acceptor.close(ignored);
  for (const auto& c : connections) {
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.cancel(ignored);
    c->timer.cancel();
  }
  keep_running.reset();
}

// Takes the longest delay among matching prefixes: with "/v1/" at 100 ms and "/v1/customers" at 2
// s, POST /v1/customers waits 2 s.
std::chrono::milliseconds FakeStripe::State::record(const RecordedRequest& r) {
  std::lock_guard lock(mu);
  requests.push_back(r);
  std::chrono::milliseconds delay{0};
  for (const auto& [prefix, d] : delays) {
    if (r.path.starts_with(prefix)) delay = std::max(delay, d);
  }
  return delay;
}

// Runs under mu for the whole choice, so an injected answer or a counted path failure is consumed
// by exactly one request.
Answer FakeStripe::State::answer(const RecordedRequest& r) {
  std::lock_guard lock(mu);

  if (!injected.empty()) {
    Injected inj = std::move(injected.front());
    injected.pop_front();
    // Injected answers come before authorization, so they reach even requests without a valid key.
    if (inj.kind == Injected::kClose) return Answer{.close = true};
    return inj.answer;
  }

  for (auto it = path_failures.begin(); it != path_failures.end(); ++it) {
    if (!r.path.starts_with(it->prefix)) continue;
    Answer a = it->answer;
    // A count of -1 never reaches zero here, so that entry stays until clear_path_failures; a
    // counted one is erased when its last use is taken, and the loop returns at once after
    // erasing.
    if (it->left > 0 && --it->left == 0) path_failures.erase(it);
    return a;
  }

  if (!secret_key.empty()) {
    std::string auth = r.header("Authorization");
    if (auth.empty()) {
      return {401, error_body("You did not provide an API key.", "invalid_request_error")};
    }
    // An exact match is required, so "bearer" in lower case or extra spaces get 401.
    if (auth != "Bearer " + secret_key) {
      // The service shows only the end of a wrong key.
      std::string shown = auth.size() > 4 ? "****" + auth.substr(auth.size() - 4) : "****";
      return {401, error_body("Invalid API Key provided: " + shown, "invalid_request_error")};
    }
  }

  // Like the service, a POST repeated with the same Idempotency-Key gets the first answer
  // again instead of acting twice.
  std::string idem = r.header("Idempotency-Key");
  // The path is part of the slot, so the same key on "/v1/customers" and on
  // "/v1/customer_sessions" gives two separate answers.
  std::string idem_slot = idem + " " + r.path;
  if (r.method == "POST" && !idem.empty()) {
    auto it = idempotent_answers.find(idem_slot);
    if (it != idempotent_answers.end()) return it->second;
  }
  Answer a = route(r);
  // Error answers from route are stored as well, so a retried POST that got a 404 gets the same
  // 404 again.
  if (r.method == "POST" && !idem.empty()) idempotent_answers[idem_slot] = a;
  return a;
}

// Writes id before looking it up, so callers get the id even when the answer is the 404.
Answer FakeStripe::State::check_customer(const std::map<std::string, std::string>& form,
                                         std::string& id) {
  auto it = form.find("customer");
  if (it == form.end() || it->second.empty()) {
    return {400, error_body("Missing required param: customer.", "invalid_request_error")};
  }
  id = it->second;
  if (!customers.contains(id)) {
    return {404, error_body("No such customer: '" + id + "'", "invalid_request_error")};
  }
  return {};
}

Answer FakeStripe::State::route(const RecordedRequest& r) {
  const std::string& p = r.path;
  constexpr std::string_view kCustomer = "/v1/customers/";
  constexpr std::string_view kSubscription = "/v1/subscriptions/";

  // The double's own control, for test peers in other processes (the browser scripts): sets a
  // subscription as set_subscription and set_subscription_plan do.
  constexpr std::string_view kControl = "/_test/subscriptions/";
  // Replaces the whole entry, so price_id goes back to its default and a missing plan_name keeps
  // "Monthly"; a missing or non-numeric current_period_end becomes 0.
  if (r.method == "POST" && p.starts_with(kControl)) {
    std::string id = unescape(std::string_view(p).substr(kControl.size()), false);
    auto field = [&](const char* name) { return r.form.contains(name) ? r.form.at(name) : std::string(); };
    Subscription s;
    s.status = field("status");
    s.customer = field("customer");
    if (r.form.contains("plan_name")) s.plan_name = field("plan_name");
    s.current_period_end = std::atoll(field("current_period_end").c_str());
    s.cancel_at_period_end = field("cancel_at_period_end") == "true";
    subscriptions[id] = s;
    return {200, "{\"id\":" + json_string(id) + "}"};
  }
  // Ids count up from cus_1 per instance; assigning into customers replaces any entry of the same
  // id added before.
  if (r.method == "POST" && p == "/v1/customers") {
    std::string id = "cus_" + std::to_string(next_customer++);
    std::string name = r.form.contains("name") ? r.form.at("name") : "";
    std::string email = r.form.contains("email") ? r.form.at("email") : "";
    customers[id] = {name, email};
    return {200, "{\"id\":" + json_string(id) + ",\"object\":\"customer\",\"name\":" +
                     json_string(name) + ",\"email\":" + json_string(email) + "}"};
  }
  // The check for a further '/' keeps paths with more segments after the id out of this route, so
  // they reach the final 404.
  if (r.method == "DELETE" && p.starts_with(kCustomer) &&
      p.find('/', kCustomer.size()) == std::string::npos) {
    // The id is percent-decoded, so "/v1/customers/a%20b" deletes the customer "a b".
    std::string id = unescape(std::string_view(p).substr(kCustomer.size()), false);
    if (customers.erase(id) == 0) {
      return {404, error_body("No such customer: '" + id + "'", "invalid_request_error")};
    }
    return {200, "{\"id\":" + json_string(id) + ",\"object\":\"customer\",\"deleted\":true}"};
  }
  if (r.method == "POST" && p == "/v1/customer_sessions") {
    std::string id;
    if (Answer bad = check_customer(r.form, id); bad.status != 200) return bad;
    // Only the presence of this form field is checked, not its value.
    if (!r.form.contains("components[pricing_table][enabled]")) {
      return {400, error_body("Missing required param: components.", "invalid_request_error")};
    }
    std::string secret = "cuss_secret_" + std::to_string(next_session++);
    return {200, "{\"object\":\"customer_session\",\"client_secret\":" + json_string(secret) +
                     ",\"customer\":" + json_string(id) +
                     ",\"components\":{\"pricing_table\":{\"enabled\":true}}}"};
  }
  if (r.method == "POST" && p == "/v1/billing_portal/sessions") {
    std::string id;
    if (Answer bad = check_customer(r.form, id); bad.status != 200) return bad;
    std::string n = std::to_string(next_portal++);
    // An absent return_url is sent as JSON null rather than an empty string.
    std::string return_url =
        r.form.contains("return_url") ? json_string(r.form.at("return_url")) : "null";
    return {200, "{\"id\":\"bps_" + n + "\",\"object\":\"billing_portal.session\",\"url\":" +
                     json_string("https://billing.example/session/" + n) +
                     ",\"customer\":" + json_string(id) + ",\"return_url\":" + return_url + "}"};
  }
  if (r.method == "GET" && p.starts_with(kSubscription) &&
      p.find('/', kSubscription.size()) == std::string::npos) {
    std::string id = unescape(std::string_view(p).substr(kSubscription.size()), false);
    auto it = subscriptions.find(id);
    if (it == subscriptions.end()) {
      return {404, error_body("No such subscription: '" + id + "'", "invalid_request_error")};
    }
    const Subscription& s = it->second;
    // An empty plan_name gives a null nickname, as set_subscription_plan allows.
    std::string price = "{\"id\":" + json_string(s.price_id) + ",\"object\":\"price\",\"nickname\":" +
                        (s.plan_name.empty() ? "null" : json_string(s.plan_name)) +
                        ",\"product\":\"prod_members\"}";
    return {200, "{\"id\":" + json_string(id) + ",\"object\":\"subscription\",\"status\":" +
                     json_string(s.status) + ",\"customer\":" + json_string(s.customer) +
                     ",\"cancel_at_period_end\":" + (s.cancel_at_period_end ? "true" : "false") +
                     ",\"current_period_end\":" + std::to_string(s.current_period_end) +
                     ",\"items\":{\"object\":\"list\",\"data\":[{\"id\":\"si_1\"," +
                     "\"object\":\"subscription_item\",\"price\":" + price + "}]}}"};
  }
  return {404, error_body("Unrecognized request URL (" + r.method + ": " + p + ")",
                          "invalid_request_error")};
}

// Binding to port 0 lets the system choose a free port; a failure aborts the process, since no
// test using this double could run on.
FakeStripe::FakeStripe(std::string secret_key) : state_(std::make_shared<State>()) {
  state_->secret_key = std::move(secret_key);
  try {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(ep.protocol());
    state_->acceptor.bind(ep);
    state_->acceptor.listen(asio::socket_base::max_listen_connections);
    state_->port = state_->acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "fake payment service cannot listen: %s\n", e.what());
    std::abort();
  }
  // The thread gets a raw pointer; the destructor's stop() joins it before state_ is released.
  State* s = state_.get();
  // Spawned before run() starts, so the loop has work from its first moment.
  asio::co_spawn(s->ioc, s->accept_loop(), asio::detached);
  s->thread = std::thread([s] { s->ioc.run(); });
}

FakeStripe::~FakeStripe() { stop(); }

std::string FakeStripe::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

unsigned short FakeStripe::port() const { return state_->port; }

void FakeStripe::stop() {
  State* s = state_.get();
  {
    std::lock_guard lock(s->mu);
    // A second call, including the destructor's after an explicit stop(), returns at once.
    if (s->stopping) return;
    s->stopping = true;
  }
  // Closing everything on the service's own thread ends every connection's coroutine; the
  // thread's loop then runs out of work.
  asio::post(s->ioc, [s] { s->close_all(); });
  // Returns once close_all has run, every coroutine has ended, and run() has run out of work.
  if (s->thread.joinable()) s->thread.join();
}

void FakeStripe::set_subscription(std::string id, std::string status, std::string customer) {
  Subscription s;
  s.status = std::move(status);
  s.customer = std::move(customer);
  // Unix seconds thirty days from now, computed outside the lock.
  s.current_period_end = std::chrono::duration_cast<std::chrono::seconds>(
                             (std::chrono::system_clock::now() + std::chrono::days(30))
                                 .time_since_epoch())
                             .count();
  std::lock_guard lock(state_->mu);
  state_->subscriptions[std::move(id)] = std::move(s);
}

void FakeStripe::set_subscription_plan(std::string_view id, std::string price_id,
                                       std::string plan_name, int64_t current_period_end,
                                       bool cancel_at_period_end) {
  std::lock_guard lock(state_->mu);
  auto it = state_->subscriptions.find(id);
  // An unknown id is ignored rather than created.
  if (it == state_->subscriptions.end()) return;
  it->second.price_id = std::move(price_id);
  it->second.plan_name = std::move(plan_name);
  it->second.current_period_end = current_period_end;
  it->second.cancel_at_period_end = cancel_at_period_end;
}

void FakeStripe::add_customer(std::string id, std::string name, std::string email) {
  std::lock_guard lock(state_->mu);
  state_->customers[std::move(id)] = {std::move(name), std::move(email)};
}

bool FakeStripe::has_customer(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  return state_->customers.find(id) != state_->customers.end();
}

std::vector<RecordedRequest> FakeStripe::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// Prefixes match bytes, so "/v1/customers" counts POST /v1/customers and DELETE
// /v1/customers/cus_1 but not /v1/customer_sessions.
size_t FakeStripe::count(std::string_view path_prefix) const {
  std::lock_guard lock(state_->mu);
  return static_cast<size_t>(
      std::count_if(state_->requests.begin(), state_->requests.end(),
                    [&](const RecordedRequest& r) { return r.path.starts_with(path_prefix); }));
}

// accepted only grows, while open is decremented as each connection's coroutine ends.
size_t FakeStripe::connection_count() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

size_t FakeStripe::open_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

// Only the record is cleared; counters, queued answers and stored idempotent answers stay.
void FakeStripe::clear_requests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

void FakeStripe::fail_next(int n, int status, std::string message) {
  reply_next(n, status, error_body(message, "api_error"));
}

// Pushes n copies at the back, so they follow any answers queued earlier; n of zero or less queues
// nothing.
void FakeStripe::reply_next(int n, int status, std::string body, std::string content_type) {
  std::lock_guard lock(state_->mu);
  for (int i = 0; i < n; ++i) {
    Injected inj;
    inj.answer = {status, body, content_type};
    state_->injected.push_back(std::move(inj));
  }
}

// n of zero adds nothing; the error type follows the status, e.g. 503 gives "api_error" and 429
// "invalid_request_error".
void FakeStripe::fail_path(std::string path_prefix, int n, int status, std::string message) {
  if (n == 0) return;
  std::lock_guard lock(state_->mu);
  state_->path_failures.push_back(
      {std::move(path_prefix), n, {status, error_body(message, status >= 500 ? "api_error" : "invalid_request_error")}});
}

void FakeStripe::clear_path_failures() {
  std::lock_guard lock(state_->mu);
  state_->path_failures.clear();
}

void FakeStripe::close_connection_next(int n) {
  std::lock_guard lock(state_->mu);
  // Shares the queue with reply_next, so closes and replies are taken in the order they were
  // queued.
  for (int i = 0; i < n; ++i) state_->injected.push_back({Injected::kClose, {}});
}

void FakeStripe::release_delayed() {
  State* s = state_.get();
  // Posted because the connection set and timers belong to the loop's thread.
  asio::post(s->ioc, [s] { s->release_all(); });
}

void FakeStripe::set_delay(std::string path_prefix, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  auto& d = state_->delays;
  // Any entry for the same prefix is removed first, so each prefix has at most one delay; a zero
  // or negative delay just leaves it removed.
  d.erase(std::remove_if(d.begin(), d.end(), [&](const auto& e) { return e.first == path_prefix; }),
          d.end());
  if (delay.count() > 0) d.emplace_back(std::move(path_prefix), delay);
}

}  // namespace testsupport
