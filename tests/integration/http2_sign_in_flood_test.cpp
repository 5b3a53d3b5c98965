// A flood of HTTP/2 sign-ins from clients that reset each stream right after its body, against
// the production server: the pages and static files keep answering during the flood, and a
// member signs in normally within a second after it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_client.h"
#include "support/site.h"
#include "support/tls_cert.h"

namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFloodThreads = 4;
constexpr auto kFloodTime = 5s;
// Streams sent on one connection before the client opens a new one.
constexpr int kStreamsPerConnection = 200;
// How long a page or static file may take during the flood.
constexpr auto kPageBound = 3s;
const std::string kWrongSignIn = "username=guessed&password=wrong-password";

class Http2SignInFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    // A flooding client may write to a connection the server has just ended.
    std::signal(SIGPIPE, SIG_IGN);
    cert_ = ts::make_tls_cert();
    ASSERT_TRUE(cert_.ok()) << cert_.error;
    port_ = ts::free_port();
    site_ = std::make_unique<ts::Site>(
        std::map<std::string, std::string>{},
        std::vector<std::string>{"-production", "-prodaddr=127.0.0.1:" + std::to_string(port_),
                                 "-certfile=" + cert_.cert_file, "-keyfile=" + cert_.key_file,
                                 "-baseurl=https://127.0.0.1:" + std::to_string(port_)});
  }
  void TearDown() override {
    site_.reset();
    ts::remove_tls_cert(cert_);
  }

  ts::HttpReply fetch(const std::string& method, const std::string& path, bool http2,
                      const std::string& form = "") const {
    ts::HttpRequest req;
    req.method = method;
    req.url = "https://127.0.0.1:" + std::to_string(port_) + path;
    req.http2 = http2;
    req.body = form;
    if (!form.empty()) req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.timeout_ms = 10000;
    return ts::fetch(req);
  }

  // Opens connection after connection and sends reset sign-in streams until until.
  void flood(Clock::time_point until, std::atomic<long>& streams, std::atomic<long>& connections) const {
    while (Clock::now() < until) {
      ts::FloodClient client(port_);
      if (!client.ok()) continue;
      ++connections;
      for (int32_t id = 1; id < 2 * kStreamsPerConnection && Clock::now() < until; id += 2) {
        if (!client.send(client.reset_form_post(id, "/login", kWrongSignIn))) break;  // the server ended the connection
        ++streams;
        client.drain();
        if (client.closed()) break;
      }
    }
  }

  ts::TlsCert cert_;
  uint16_t port_ = 0;
  std::unique_ptr<ts::Site> site_;
};

TEST_F(Http2SignInFlood, PagesAnswerDuringTheFloodAndSignInWorksRightAfter) {
  ASSERT_EQ(fetch("POST", "/register", true,
                  "username=flooded&password=amber-lantern-42&firstname=F&lastname=Lood&email=flooded@example.com")
                .status,
            303);
  // The same requests on the quiet site, for the figures printed at the end.
  auto quiet_start = Clock::now();
  EXPECT_EQ(fetch("GET", "/", true).status, 200);
  auto quiet_page = Clock::now() - quiet_start;
  quiet_start = Clock::now();
  EXPECT_EQ(fetch("POST", "/login", true, "username=flooded&password=amber-lantern-42").status, 303);
  auto quiet_sign_in = Clock::now() - quiet_start;

  std::atomic<long> streams{0};
  std::atomic<long> connections{0};
  const Clock::time_point flood_end = Clock::now() + kFloodTime;
  std::vector<std::thread> flooders;
  for (int i = 0; i < kFloodThreads; ++i)
    flooders.emplace_back([&] { flood(flood_end, streams, connections); });

  // Pages and a static file, over both protocols, while the flood goes on.
  std::vector<Clock::duration> latencies;
  size_t probes = 0;
  while (Clock::now() < flood_end - 500ms) {
    for (std::string path : {"/", "/static/css/site.css"}) {
      for (bool http2 : {true, false}) {
        auto start = Clock::now();
        ts::HttpReply r = fetch("GET", path, http2);
        auto took = Clock::now() - start;
        latencies.push_back(took);
        ++probes;
        EXPECT_EQ(r.status, 200) << path << (http2 ? " over HTTP/2: " : " over HTTP/1.1: ") << r.error;
        // Tens of milliseconds on the quiet site, and a site taken down by the flood would not
        // answer at all; the bound leaves room for a busy machine running the sanitizer build
        // (the flooding threads themselves take much of its CPU).
        EXPECT_LT(took, kPageBound) << path << (http2 ? " over HTTP/2" : " over HTTP/1.1");
      }
    }
  }
  for (auto& t : flooders) t.join();
  const Clock::time_point ended = Clock::now();

  // Fully back within a second: the first attempt that succeeds started within it.
  ts::HttpReply in;
  Clock::time_point attempt;
  do {
    attempt = Clock::now();
    in = fetch("POST", "/login", true, "username=flooded&password=amber-lantern-42");
  } while (in.status != 303 && Clock::now() < ended + 1s);
  auto signed_in_after = Clock::now() - ended;
  EXPECT_EQ(in.status, 303) << in.body;
  EXPECT_LE(attempt - ended, 1s);
  // As long as on the quiet site, give or take the machine: no queue of the flood's hashes.
  EXPECT_LT(Clock::now() - attempt, 2 * quiet_sign_in + 1s) << "the sign-in itself waited";

  std::sort(latencies.begin(), latencies.end());
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cerr << "flood: " << streams.load() << " reset sign-in streams on " << connections.load()
            << " connections in " << ms(kFloodTime) << " ms; " << probes << " page probes, median "
            << (latencies.empty() ? 0 : ms(latencies[latencies.size() / 2])) << " ms, max "
            << (latencies.empty() ? 0 : ms(latencies.back())) << " ms; signed in "
            << ms(signed_in_after) << " ms after the flood; quiet site: page " << ms(quiet_page)
            << " ms, sign-in " << ms(quiet_sign_in) << " ms (sanitizer build)\n";
  EXPECT_GT(streams.load(), 100) << "the flood did not get going";
  EXPECT_GT(probes, 0u);
}

}  // namespace
