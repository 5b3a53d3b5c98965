// A slow payment service or a flood of sign-ins must not slow down the rest of the site:
// requests that wait hold no thread, and everything else is still served at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <chrono>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/parked_clients.h"
#include "support/site.h"

namespace ts = testsupport;
using namespace std::chrono_literals;

namespace {

TEST(Responsiveness, SlowPaymentServiceDelaysOnlyItsOwnPages) {
  ts::Site site;
  ts::Visitor member(site);
  ASSERT_EQ(member.register_account("patient", "amber-lantern-42", "patient@example.com").status, 303);
  ASSERT_EQ(member.sign_in("patient", "amber-lantern-42").status, 303);
  site.stripe().set_delay("/v1/customer_sessions", 10s);

  constexpr int kBlocked = 200;
  std::atomic<int> answered{0};
  std::vector<std::thread> slow;
  slow.reserve(kBlocked);
  for (int i = 0; i < kBlocked; ++i) {
    slow.emplace_back([&] {
      ts::HttpRequest req;
      req.url = site.url("/subscribe");
      req.headers = {{"Cookie", member.cookie()}};
      req.timeout_ms = 60000;
      if (ts::fetch(req).status == 200) ++answered;
    });
  }
  // Let the slow requests reach the payment service.
  ts::eventually([&] { return site.stripe().count("/v1/customer_sessions") >= static_cast<size_t>(kBlocked); }, 20s);
  EXPECT_EQ(site.stripe().count("/v1/customer_sessions"), static_cast<size_t>(kBlocked));

  for (std::string path : {"/static/css/site.css", "/", "/login"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = ts::get(site.url(path));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200) << path;
    // Normal latency is milliseconds; a starved worker pool would take the whole 10 s.
    EXPECT_LT(took, 2s) << path;
  }
  for (auto& t : slow) t.join();
  EXPECT_EQ(answered.load(), kBlocked);
}

// Answers within bound for each of the site's cheap pages, while something else goes on.
void expect_quick_pages(ts::Site& site, std::chrono::milliseconds bound) {
  for (std::string path : {"/static/css/site.css", "/", "/login"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = ts::get(site.url(path));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_LT(took, bound) << path;
  }
}

std::string request_text(const std::string& method, const std::string& path, const std::string& cookie,
                         const std::string& body = "") {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!cookie.empty()) text += "Cookie: " + cookie + "\r\n";
  if (!body.empty()) {
    text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

// Thousands of requests parked on a slow payment service cost memory, not threads: the
// process keeps its few threads, and the cheap pages answer as usual.
TEST(Responsiveness, ThousandsOfWaitingRequestsHoldNoThreads) {
  ts::raise_fd_limit();
  ts::Site site;
  ts::Visitor member(site);
  ASSERT_EQ(member.register_account("crowd", "amber-lantern-42", "crowd@example.com").status, 303);
  ASSERT_EQ(member.sign_in("crowd", "amber-lantern-42").status, 303);
  site.stripe().set_delay("/v1/customer_sessions", 10s);
  const size_t threads_before = ts::process_usage(site.server().pid()).threads;

  constexpr size_t kParked = 2000;
  ts::ParkedClients parked;
  ASSERT_EQ(parked.open(site.server().port(), kParked, request_text("GET", "/subscribe", member.cookie())), kParked);
  // The client keeps a bounded number of connections to the service (256); the requests past
  // it wait in its queue, which holds no thread either.
  constexpr size_t kAtTheService = 200;
  ts::eventually([&] { return site.stripe().count("/v1/customer_sessions") >= kAtTheService; }, 30s);
  ASSERT_GE(site.stripe().count("/v1/customer_sessions"), kAtTheService);
  // Once the server has taken them all in (read, checked the member, queued the call), they
  // only wait: from then on they must cost the other pages nothing.
  EXPECT_TRUE(ts::wait_until_settled(site.server().pid(), 20s)) << "the parked requests keep the server busy";

  ts::ProcessUsage usage = ts::process_usage(site.server().pid());
  std::cerr << "parked " << kParked << ": " << usage.threads << " threads, " << usage.rss_bytes / (1 << 20)
            << " MiB resident (sanitizer build)\n";
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_LE(usage.threads, 2 * cores + 16);
  EXPECT_LE(usage.threads, threads_before + 2) << "no thread per waiting request";
  expect_quick_pages(site, 5s);

  // Every one is answered: with its pricing table, or without once the service took too long.
  std::vector<int> statuses = parked.read_statuses(120000);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), static_cast<long>(kParked));
}

// A flood of sign-ins from clients that go away at once: the hash queue stays bounded, the work
// of a client that left is dropped, and the site answers during the flood and right after it.
TEST(Responsiveness, SignInFloodDoesNotTakeTheSiteDown) {
  ts::raise_fd_limit();
  // The attacker comes through the (trusted) load balancer from an address of its own, guessing
  // at a name of its own: the failures it does get counted lock that name and that address, not
  // the member who signs in afterwards.
  ts::Site site(std::map<std::string, std::string>{{"TRUSTED_PROXIES", "127.0.0.1"}});
  ts::Visitor member(site);
  ASSERT_EQ(member.register_account("flooded", "amber-lantern-42", "flooded@example.com").status, 303);
  std::string sign_in = request_text("POST", "/login", "", "username=guessed&password=wrong-password");
  sign_in.insert(sign_in.find("\r\n") + 2, "X-Forwarded-For: 203.0.113.66\r\n");

  auto flood_end = std::chrono::steady_clock::now() + 5s;
  std::atomic<bool> stop{false};
  std::atomic<int> bursts{0};
  std::thread flood([&] {
    while (!stop && std::chrono::steady_clock::now() < flood_end) {
      ts::ParkedClients burst;
      burst.open(site.server().port(), 200, sign_in);
      burst.close_all(true);
      ++bursts;
    }
  });
  ASSERT_TRUE(ts::eventually([&] { return bursts >= 2; }, 5s)) << "the flood is under way";
  expect_quick_pages(site, 5s);
  // Clients that stay get an answer: the form again, a refusal when too much waits (503), or the
  // lock once the name or the address has failed too often (429); never a long wait.
  ts::ParkedClients staying;
  staying.open(site.server().port(), 50, sign_in);
  std::vector<int> statuses = staying.read_statuses(30000);
  for (int status : statuses) EXPECT_TRUE(status == 200 || status == 503 || status == 429) << status;
  stop = true;
  flood.join();

  // Fully back within a second: that second must pass before the site is measured.
  std::this_thread::sleep_for(1s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(member.sign_in("flooded", "amber-lantern-42").status, 303);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  expect_quick_pages(site, 3s);
}

}  // namespace
