// Handlers that wait: a handler suspended on a timer holds no thread and delays nobody, many idle
// connections do not keep new clients out, and a client that goes away cancels its handler.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "server/test_server.h"
#include "work/pool.h"
#include "support/eventually.h"
#include "support/h2_client.h"
#include "support/http_client.h"
#include "support/process_usage.h"
#include "support/tls_cert.h"

namespace http_server_test {

// Built with ThreadSanitizer (GCC says so with a macro, clang with a feature test).
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif

using testsupport::H2Client;
using testsupport::H2Frame;
using testsupport::TlsClient;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::eventually;
using testsupport::thread_count;

TEST(WaitingHandlers, ATwoSecondWaitDelaysNoOtherRequestAndHoldsNoThread) {
  const size_t before = thread_count();
  work::Pool pool({.threads = 2});
  std::atomic<int> waiting{0};
  auto handler = [&waiting](http::Response& w, http::Request& r) -> base::Task<void> {
    if (r.path == "/slow") {
      ++waiting;
      co_await pause(2s);
    }
    w.write(r.path);
  };
  server::ServerOptions options;
  options.io_threads = 2;
  TestServer server(handler, options);

  RawClient slow(server.port());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return waiting == 1; }));
  // Another client, and another request on a connection of the same I/O thread: both at once.
  for (int i = 0; i < 4; ++i) {
    RawClient quick(server.port());
    auto start = Clock::now();
    ASSERT_TRUE(quick.send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(body_of(quick.read_response()), "/quick");
    EXPECT_LT(Clock::now() - start, 500ms) << i;
  }
  // ThreadSanitizer's runtime may start one background thread of its own meanwhile.
  constexpr size_t sanitizer_threads = kThreadSanitizer ? 1 : 0;
  const auto expected = before + options.io_threads + pool.threads();
  EXPECT_GE(thread_count(), expected);
  EXPECT_LE(thread_count(), expected + sanitizer_threads);
  auto start = Clock::now();
  EXPECT_EQ(body_of(slow.read_response()), "/slow");
  EXPECT_GT(Clock::now() - start, 1s);
}

TEST(WaitingHandlers, OtherPagesAnswerPromptlyWhile200RequestsWait) {
  std::atomic<int> waiting{0};
  auto handler = [&waiting](http::Response& w, http::Request& r) -> base::Task<void> {
    if (r.path == "/slow") {
      ++waiting;
      co_await pause(3s);
    }
    w.write(r.path);
  };
  TestServer server(handler);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(slow.back()->send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return waiting == 200; }, 10s));

  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    auto reply = testsupport::get(server.url("/"));
    auto took = Clock::now() - start;
    EXPECT_EQ(reply.body, "/");
    EXPECT_LT(took, 1s) << "request " << i;
  }
  for (auto& c : slow) EXPECT_EQ(body_of(c->read_response(false, 10000)), "/slow");
}

TEST(ManyConnections, AThousandIdleConnectionsDoNotKeepANewClientOut) {
  ASSERT_FALSE(server::raise_open_file_limit());
  TestServer server([](http::Response& w, http::Request&) { w.write("here"); });
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 1200; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
    // Half have had a request answered and sit in keep-alive; half never said anything.
    if (i % 2 == 0) {
      ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
  }
  for (size_t i = 0; i < idle.size(); i += 2) ASSERT_EQ(body_of(idle[i]->read_response()), "here");

  auto start = Clock::now();
  auto reply = testsupport::get(server.url("/"));
  EXPECT_EQ(reply.body, "here") << reply.error;
  EXPECT_LT(Clock::now() - start, 1s);
  // The idle ones are still being served too.
  ASSERT_TRUE(idle[0]->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(body_of(idle[0]->read_response()), "here");
}

// A handler that waits long on /wait and counts how it ended.
struct Watched {
  std::atomic<int> started{0};
  std::atomic<int> aborted{0};
  std::atomic<int> finished{0};

  http::Handler handler() {
    return [this](http::Response& w, http::Request& r) -> base::Task<void> {
      if (r.path == "/wait") {
        ++started;
        try {
          co_await pause(10s);
        } catch (const boost::system::system_error& e) {
          if (e.code() == boost::asio::error::operation_aborted) ++aborted;
          throw;
        }
        ++finished;
      }
      w.write("path=" + r.path);
    };
  }
};

TEST(Cancellation, AClosedHttp1ConnectionCancelsItsWaitingHandler) {
  Watched watched;
  TestServer server(watched.handler());
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return watched.started == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return watched.aborted == 1; }, 2s));
  // A client that only stopped sending (half-close) is gone too: nobody reads the answer.
  RawClient half(server.port());
  ASSERT_TRUE(half.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return watched.started == 2; }));
  ::shutdown(half.fd(), SHUT_WR);
  EXPECT_TRUE(eventually([&] { return watched.aborted == 2; }, 2s));
  EXPECT_TRUE(half.closed_by_server(2000));
  EXPECT_EQ(watched.finished, 0);
}

TEST(Cancellation, AServerStoppedWhileHandlersWaitEndsAtOnce) {
  Watched watched;
  auto server = std::make_unique<TestServer>(watched.handler());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(clients.back()->send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return watched.started == 20; }));
  auto start = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(watched.finished, 0);
  for (auto& c : clients) EXPECT_TRUE(c->closed_by_server(2000));
}

class TlsCancellation : public TlsServerTest {
 protected:
  void SetUp() override { start(watched_.handler()); }

  Watched watched_;
};

TEST_F(TlsCancellation, AnHttp2StreamResetCancelsItsHandlerAndTheConnectionGoesOn) {
  H2Client client(server_->port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.get(1, "/wait"));
  ASSERT_TRUE(eventually([&] { return watched_.started == 1; }));
  ASSERT_TRUE(client.reset(1, NGHTTP2_CANCEL));
  EXPECT_TRUE(eventually([&] { return watched_.aborted == 1; }, 2s));
  // The same connection answers the next request; nothing comes for the reset stream.
  ASSERT_TRUE(client.get(3, "/next"));
  std::optional<H2Frame> data = client.wait_for(NGHTTP2_DATA, 3);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->payload, "path=/next");
  // A connection that ends cancels every handler still waiting on it.
  ASSERT_TRUE(client.get(5, "/wait"));
  ASSERT_TRUE(client.get(7, "/wait"));
  ASSERT_TRUE(eventually([&] { return watched_.started == 3; }));
  client.close();
  EXPECT_TRUE(eventually([&] { return watched_.aborted == 3; }, 2s));
  EXPECT_EQ(watched_.finished, 0);
}

TEST_F(TlsCancellation, AClosedHttp1ConnectionOverTlsCancelsItsHandler) {
  TlsClient client(server_->port(), "http/1.1");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return watched_.started == 1; }));
  client.close();
  EXPECT_TRUE(eventually([&] { return watched_.aborted == 1; }, 2s));
}

}  // namespace
}  // namespace http_server_test
