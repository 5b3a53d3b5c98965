/*
 * Runs GET transfers against a local fake service through curl::Loop, awaiting each easy handle's
 * perform inside an asio coroutine. A Get owns the handle and records the outcome, and start's
 * completion handler stores when and on which thread the transfer ended, plus its error or
 * CURLcode. The tests cover resumption, connection reuse and bounds, queueing with time limits,
 * cancellation, loop destruction and thousands of waiting transfers.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "curl/loop.h"
#include "support/fake_stripe.h"
#include "support/process_usage.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::FakeStripe;

// libcurl write callback that appends each chunk to the std::string given as CURLOPT_WRITEDATA. It
// returns the full byte count, because returning less makes libcurl fail the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One GET transfer: its easy handle, the body it receives and what it ended with.
struct Get {
  // limit becomes the whole-transfer timeout in milliseconds. CURLOPT_NOSIGNAL keeps libcurl from
  // using signals for its timeouts.
  explicit Get(const std::string& url, std::chrono::milliseconds limit = 10s)
      : easy(curl_easy_init(), &curl_easy_cleanup) {
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_body);
    // WRITEDATA points at body, so a Get must stay in place while its transfer runs. This is why
    // the tests hold each Get behind a unique_ptr.
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  }
  long status() const {
    long s = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &s);
    return s;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy;
  std::string body;
  // Set only when the coroutine ended without an exception. It stays empty when the transfer was
  // aborted.
  std::optional<CURLcode> code;
  std::exception_ptr error;
  std::thread::id resumed_on;
  Clock::time_point ended;
};

// Starts get's transfer on io; the outcome lands in get.
void start(asio::io_context& io, curl::Loop& loop, Get& get) {
  // Both lambdas capture by reference, so loop and get must outlive io.run().
  asio::co_spawn(
      io,
      [&]() -> base::Task<CURLcode> { co_return co_await loop.perform(get.easy.get()); },
      [&](std::exception_ptr e, CURLcode code) {
        get.ended = Clock::now();
        get.resumed_on = std::this_thread::get_id();
        get.error = e;
        if (!e) get.code = code;
      });
}

// Returns true only when e holds a boost system_error carrying operation_aborted. A null pointer
// or any other exception gives false.
bool aborted(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return s.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

class CurlLoopTest : public ::testing::Test {
 protected:
  // The fake service knows one active subscription, so GETs of url() answer 200 with a body
  // containing "status":"active".
  void SetUp() override { stripe_.set_subscription("sub_1", "active", "cus_1"); }
  std::string url() const { return stripe_.url() + "/v1/subscriptions/sub_1"; }
  FakeStripe stripe_;
};

TEST_F(CurlLoopTest, TransfersResumeOnTheirCallersThreadAndReuseConnections) {
  curl::Loop loop;
  std::vector<std::unique_ptr<Get>> gets;
  // Each round gets a fresh io_context but shares the one loop. Connections opened in round one
  // can therefore serve later rounds, which caps the total at four.
  for (int round = 0; round < 3; ++round) {
    asio::io_context io;
    for (int i = 0; i < 4; ++i) {
      gets.push_back(std::make_unique<Get>(url()));
      start(io, loop, *gets.back());
    }
    io.run();
  }
  for (const auto& g : gets) {
    ASSERT_FALSE(g->error);
    EXPECT_EQ(g->code, CURLE_OK);
    EXPECT_EQ(g->status(), 200);
    EXPECT_NE(g->body.find("\"status\":\"active\""), std::string::npos) << g->body;
    EXPECT_EQ(g->resumed_on, std::this_thread::get_id());
  }
  // Later rounds ran on the connections the first one opened.
  EXPECT_LE(stripe_.connection_count(), 4u);
  EXPECT_EQ(loop.active(), 0u);
}

// This machine's own name when it resolves to 127.0.0.1 only (as /etc/hosts usually has it),
// else the empty text.
std::string loopback_host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return "";
  bool loopback_only = true;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    loopback_only = loopback_only && a->ai_family == AF_INET &&
                    reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr ==
                        htonl(INADDR_LOOPBACK);
  }
  freeaddrinfo(found);
  return loopback_only ? name : "";
}

TEST_F(CurlLoopTest, HostNamesAreResolvedOnTheLoop) {
  // A name, not an address ("localhost" libcurl knows by itself): libcurl's resolver works
  // beside the loop and reports descriptors of its own to watch.
  const std::string host = loopback_host_name();
  if (host.empty()) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1";
  const std::string by_name =
      "http://" + host + ":" + std::to_string(stripe_.port()) + "/v1/subscriptions/sub_1";
  curl::Loop loop;
  for (int round = 0; round < 3; ++round) {
    asio::io_context io;
    std::vector<std::unique_ptr<Get>> gets;
    for (int i = 0; i < 3; ++i) {
      gets.push_back(std::make_unique<Get>(by_name));
      // A DNS cache timeout of 0 stops libcurl from caching resolved names, so every transfer in
      // every round goes through the resolver.
      curl_easy_setopt(gets.back()->easy.get(), CURLOPT_DNS_CACHE_TIMEOUT, 0L);
      start(io, loop, *gets.back());
    }
    io.run();
    for (const auto& g : gets) {
      ASSERT_FALSE(g->error);
      EXPECT_EQ(g->code, CURLE_OK) << curl_easy_strerror(g->code.value_or(CURLE_OK));
      EXPECT_EQ(g->status(), 200);
    }
  }
}

TEST_F(CurlLoopTest, ConnectionsAreBoundedAndTransfersBeyondWaitTheirTurn) {
  // Two connections and a 300 ms delay per request mean six transfers need three turns, hence the
  // 900 ms lower bound below.
  curl::Loop loop({.max_total_connections = 2, .max_host_connections = 2});
  stripe_.set_delay("/v1/subscriptions/", 300ms);
  asio::io_context io;
  std::vector<std::unique_ptr<Get>> gets;
  for (int i = 0; i < 6; ++i) {
    gets.push_back(std::make_unique<Get>(url()));
    start(io, loop, *gets.back());
  }
  auto begin = Clock::now();
  io.run();
  auto took = Clock::now() - begin;
  for (const auto& g : gets) {
    ASSERT_FALSE(g->error);
    EXPECT_EQ(g->code, CURLE_OK);
  }
  EXPECT_GE(took, 900ms);  // three turns of two
  EXPECT_LE(stripe_.connection_count(), 2u);
}

TEST_F(CurlLoopTest, TransfersWaitingForAConnectionStillEndAtTheirTimeLimit) {
  // One connection and a 5 s delay: the first transfer holds the connection and two queue. All
  // three must still time out at 400 ms, well inside 2 s.
  curl::Loop loop({.max_total_connections = 1, .max_host_connections = 1});
  stripe_.set_delay("/v1/subscriptions/", 5s);
  asio::io_context io;
  std::vector<std::unique_ptr<Get>> gets;
  for (int i = 0; i < 3; ++i) {
    gets.push_back(std::make_unique<Get>(url(), 400ms));
    start(io, loop, *gets.back());
  }
  auto begin = Clock::now();
  io.run();
  for (const auto& g : gets) {
    ASSERT_FALSE(g->error);
    EXPECT_EQ(g->code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_LT(g->ended - begin, 2s);
  }
}

TEST_F(CurlLoopTest, ACancelledTransferLeavesTheMultiHandleAndClosesItsConnection) {
  curl::Loop loop;
  stripe_.set_delay("/v1/subscriptions/", 10s);
  asio::io_context io;
  // slow is spawned directly with a cancellation slot, while other goes through start. Both hit
  // the 10 s delay, so each needs a connection.
  Get slow(url()), other(url());
  asio::cancellation_signal cancel;
  asio::co_spawn(io, loop.perform(slow.easy.get()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, CURLcode) {
                   slow.ended = Clock::now();
                   slow.error = e;
                 }));
  start(io, loop, other);
  asio::steady_timer later(io, 100ms);
  Clock::time_point emitted;
  later.async_wait([&](boost::system::error_code) {
    EXPECT_EQ(loop.active(), 2u);
    emitted = Clock::now();
    // Terminal cancellation must complete slow with operation_aborted within 200 ms, take its
    // handle out of the loop and close its connection.
    cancel.emit(asio::cancellation_type::terminal);
  });
  asio::steady_timer check(io, 300ms);
  check.async_wait([&](boost::system::error_code) {
    // The other transfer goes on waiting on its own connection.
    EXPECT_EQ(loop.active(), 1u);
    EXPECT_EQ(stripe_.open_connections(), 1u);
    stripe_.set_delay("/v1/subscriptions/", 0ms);
    stripe_.stop();  // ends the other transfer's wait
  });
  io.run();
  EXPECT_TRUE(aborted(slow.error));
  EXPECT_LT(slow.ended - emitted, 200ms);
  EXPECT_EQ(loop.active(), 0u);
  // The other transfer ended on its own (the service went away), not by the cancellation.
  EXPECT_FALSE(other.error);
  EXPECT_TRUE(other.code.has_value());
}

TEST_F(CurlLoopTest, DestroyingTheLoopAbortsItsTransfers) {
  stripe_.set_delay("/v1/subscriptions/", 10s);
  asio::io_context io;
  Get get(url());
  auto loop = std::make_unique<curl::Loop>();
  start(io, *loop, get);
  // Run until the request reached the service, then drop the loop.
  while (stripe_.count("/v1/subscriptions/") == 0) io.run_for(10ms);
  // Destroying the loop must complete the pending perform with operation_aborted, leaving code
  // unset. io.run() then delivers that completion.
  loop.reset();
  io.run();
  EXPECT_TRUE(aborted(get.error));
  EXPECT_FALSE(get.code.has_value());
}

TEST_F(CurlLoopTest, TwoThousandParkedTransfersCostNoThreads) {
  constexpr int kTransfers = 2000;
  // Limits match the transfer count, so no transfer queues and each holds an open connection while
  // the service stalls.
  curl::Loop loop({.max_total_connections = kTransfers,
                   .max_host_connections = kTransfers,
                   .max_idle_connections = kTransfers});
  // The service holds every request until all have arrived.
  stripe_.set_delay("/v1/subscriptions/", 10min);
  const size_t threads_before = testsupport::thread_count();
  asio::io_context io;
  std::vector<std::unique_ptr<Get>> gets;
  for (int i = 0; i < kTransfers; ++i) {
    gets.push_back(std::make_unique<Get>(url(), 2min));
    start(io, loop, *gets.back());
  }
  size_t threads_while_waiting = 0;
  size_t open_while_waiting = 0;
  Clock::duration all_parked{};
  asio::steady_timer sample(io);
  auto begin = Clock::now();
  // Rearms the timer every 20 ms until the service has counted all 2000 requests. It then samples
  // threads and open connections once and releases the held requests. Capturing poll by reference
  // lets it call itself.
  std::function<void()> poll = [&] {
    sample.expires_after(20ms);
    sample.async_wait([&](boost::system::error_code) {
      if (stripe_.count("/v1/subscriptions/") < static_cast<size_t>(kTransfers)) return poll();
      all_parked = Clock::now() - begin;
      threads_while_waiting = testsupport::thread_count();
      open_while_waiting = stripe_.open_connections();
      EXPECT_EQ(loop.active(), static_cast<size_t>(kTransfers));
      stripe_.release_delayed();
    });
  };
  poll();
  io.run();
  auto took = Clock::now() - begin;
  int ok = 0;
  for (const auto& g : gets) ok += !g->error && g->code == CURLE_OK && g->status() == 200;
  EXPECT_EQ(ok, kTransfers);
  EXPECT_EQ(open_while_waiting, static_cast<size_t>(kTransfers));
  EXPECT_LE(threads_while_waiting, threads_before);
  EXPECT_EQ(loop.active(), 0u);
  auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("%d transfers: all parked after %lld ms, all answered after %lld ms; threads %zu -> %zu\n",
              kTransfers, ms(all_parked), ms(took), threads_before, threads_while_waiting);
}

}  // namespace
