// A slow payment service must not slow down the rest of the site: requests that wait on it
// hold a worker each, and everything else is still served at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/site.h"

namespace ts = testing_support;
using namespace std::chrono_literals;

namespace {

TEST(Responsiveness, SlowPaymentServiceDelaysOnlyItsOwnPages) {
  ts::Site site;
  ts::Visitor member(site);
  ASSERT_EQ(member.register_account("patient", "password123", "patient@example.com").status, 303);
  ASSERT_EQ(member.sign_in("patient", "password123").status, 303);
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
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (site.stripe().count("/v1/customer_sessions") < kBlocked && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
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

}  // namespace
