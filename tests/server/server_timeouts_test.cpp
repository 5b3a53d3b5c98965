// Time limits and streaming: clients that stall are let go, a slow reader that keeps reading
// gets a large file whole.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/response.h"
#include "server/test_server.h"

namespace http_server_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

server::ServerOptions short_limits() {
  server::ServerOptions o;
  o.header_timeout = 400ms;
  o.body_timeout = 400ms;
  o.idle_timeout = 400ms;
  o.send_timeout = 400ms;
  return o;
}

void say_hello(http::Response& w, http::Request&) { w.write("hello"); }

// How long until the server closes client (which sends nothing more), in milliseconds;
// -1 when it stays open for 5 s.
long ms_until_closed(RawClient& client) {
  auto start = Clock::now();
  if (!client.closed_by_server(5000)) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(Timeouts, StalledClientsAreDisconnected) {
  TestServer server(say_hello, short_limits());
  struct Case {
    std::string name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a head", "GET / HTTP/1.1\r\nHost: h\r\n"},
      {"half a body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12345"},
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.sent));
    long ms = ms_until_closed(client);
    EXPECT_GE(ms, 0) << c.name << ": still open";
    EXPECT_LT(ms, 3000) << c.name;
  }
}

TEST(Timeouts, HeadDeadlineHoldsAgainstATrickle) {
  // One byte at a time keeps every read short; the whole head still has its one deadline.
  TestServer server(say_hello, short_limits());
  RawClient client(server.port());
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(100, 'x');
  auto start = Clock::now();
  bool closed = false;
  for (char c : head) {
    if (!client.send(std::string(1, c))) {
      closed = true;
      break;
    }
    if (client.closed_by_server(30)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - start, 2500ms);
}

TEST(Timeouts, KeepAliveLastsWhileRequestsKeepComing) {
  TestServer server(say_hello, short_limits());
  RawClient client(server.port());
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(body_of(client.read_response()), "hello") << i;
    std::this_thread::sleep_for(150ms);  // under the idle limit each time, over it in total
  }
}

TEST(Timeouts, AHandlerSlowerThanTheIdleLimitKeepsItsConnection) {
  auto slow = [](http::Response& w, http::Request& r) -> base::Task<void> {
    if (r.path == "/slow") co_await pause(700ms);
    w.write(r.path);
  };
  TestServer server(slow, short_limits());
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(body_of(client.read_response()), "/slow");
  // The idle limit counts from the answer, not from the request: a pause under it must pass.
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(client.send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(body_of(client.read_response()), "/quick");
  long ms = ms_until_closed(client);
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, 3000);
}

TEST(Timeouts, ARequestArrivingWhileAHandlerRunsIsAnsweredAfterIt) {
  auto slow = [](http::Response& w, http::Request& r) -> base::Task<void> {
    if (r.path == "/slow") co_await pause(200ms);
    w.write(r.path);
  };
  TestServer server(slow, short_limits());
  for (int i = 0; i < 20; ++i) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The second request lands while the handler runs, some near its end: the timing is the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(i < 10 ? 50 : 199 + i % 3));
    ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(body_of(client.read_response()), "/slow") << i;
    EXPECT_EQ(body_of(client.read_response()), "/a") << i;
    EXPECT_EQ(body_of(client.read_response()), "/b") << i;
  }
}

TEST(Timeouts, AReaderThatStopsIsDisconnected) {
  auto big = [](http::Response& w, http::Request&) { w.write(std::string(64 << 20, 'z')); };
  TestServer server(big, short_limits());
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(2500ms);  // read nothing, well past the send limit
  std::string got = client.read_all(2000);
  EXPECT_TRUE(client.closed_by_server(100));
  EXPECT_LT(got.size(), size_t{64} << 20);
}

class FileStreaming : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/stream-test-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    path_ = name;
    content_.resize(4 << 20);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + (i * 7) % 26);
    ASSERT_EQ(::write(fd, content_.data(), content_.size()), static_cast<ssize_t>(content_.size()));
    ::close(fd);
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  std::string path_;
  std::string content_;
};

TEST_F(FileStreaming, ASlowReaderGetsTheWholeFile) {
  std::string path = path_;
  auto serve = [path](http::Response& w, http::Request& r) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return w.write_header(500);
    struct stat st;
    fstat(fd, &st);
    if (r.path == "/range") {
      w.file = http::file_body(fd, 1000, 5000);
    } else {
      w.file = http::file_body(fd, 0, static_cast<uint64_t>(st.st_size));
    }
    w.headers.set("Content-Type", "application/octet-stream");
  };
  TestServer server(serve, short_limits());

  // A small receive buffer, so the kernel cannot take the file off the server's hands.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 32 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));

  // 64 KiB every 30 ms: about two seconds in all, five times the send limit.
  std::string got;
  auto start = Clock::now();
  char buf[64 * 1024];
  while (got.size() < content_.size() + 200 && Clock::now() - start < 20s) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() - end - 4 >= content_.size()) break;
    std::this_thread::sleep_for(30ms);  // the slow reader's pace is the test
  }
  ::close(fd);
  EXPECT_GT(Clock::now() - start, 1s);
  size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(field(got, "Content-Length"), std::to_string(content_.size()));
  EXPECT_TRUE(got.substr(end + 4) == content_) << "got " << got.size() - end - 4 << " bytes";

  // A range of the file, on one keep-alive connection twice.
  RawClient client(server.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.send("GET /range HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string response = client.read_response();
    EXPECT_EQ(body_of(response), content_.substr(1000, 5000));
  }
}

}  // namespace
}  // namespace http_server_test
