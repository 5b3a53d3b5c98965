// Request bodies that trickle: however short each gap between reads, a body must be in within
// its time of the head (longer for a large body that keeps coming at the minimum rate), or the
// request is answered 408; HTTP/1.1 then closes, HTTP/2 resets that stream only.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/test_server.h"
#include "support/h2_client.h"
#include "support/tls_cert.h"

namespace http_server_test {
namespace {

using namespace std::chrono_literals;

void echo_size(http::Response& w, http::Request& r) {
  w.write("body_size=" + std::to_string(r.body.size()) + "\n");
}

// The gap between reads is long here, so only the limit on the whole body can end a trickle.
server::ServerOptions trickle_limits() {
  server::ServerOptions o;
  o.body_timeout = 10s;
  o.body_deadline = 500ms;
  o.min_body_rate = 16 * 1024;
  return o;
}

// Sends piece every pause until send fails or stop says so.
void trickle(const std::function<bool(const std::string&)>& send, const std::string& piece,
             std::chrono::milliseconds pause, int times, const std::function<bool()>& stop) {
  for (int i = 0; i < times && !stop(); ++i) {
    if (!send(piece)) return;
    std::this_thread::sleep_for(pause);  // the client's pace is what is tested
  }
}

struct BodyCase {
  std::string name;
  std::string head;
  std::string piece;  // sent every `pause`
  std::chrono::milliseconds pause;
  int times;
  std::string status;  // expected status line
};

TEST(BodyTimeouts, Http1BodyTooSlowIsAnswered408AndClosed) {
  TestServer server(echo_size, trickle_limits());
  // 40 KiB at about 64 KiB/s: later than body_deadline, but faster than the minimum rate.
  const std::string large_head =
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(40 * 1024) + "\r\n\r\n";
  const BodyCase cases[] = {
      {"a byte at a time", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n", "x", 50ms,
       100, "HTTP/1.1 408 Request Timeout"},
      {"chunks at a time",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n", 50ms, 100,
       "HTTP/1.1 408 Request Timeout"},
      {"large and steady", large_head, std::string(4096, 'y'), 60ms, 10, "HTTP/1.1 200 OK"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.head));
    bool answered = false;
    trickle([&](const std::string& s) { return client.send(s); }, c.piece, c.pause, c.times,
            [&] {
              pollfd p{client.fd(), POLLIN, 0};
              return answered = ::poll(&p, 1, 0) > 0;
            });
    std::string response = client.read_response(false, 10000);
    EXPECT_EQ(status_line(response), c.status) << response;
    if (c.status.find("408") != std::string::npos) {
      EXPECT_TRUE(answered);
      EXPECT_EQ(field(response, "Connection"), "close");
      EXPECT_TRUE(client.closed_by_server());
    } else {
      EXPECT_EQ(body_of(response), "body_size=" + std::to_string(40 * 1024) + "\n");
    }
  }
}

class BodyTimeoutsTls : public TlsServerTest {
 protected:
  void SetUp() override { start(echo_size, trickle_limits()); }
};

TEST_F(BodyTimeoutsTls, Http1OverTlsToo) {
  testsupport::TlsClient client(port(), "http/1.1");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n"));
  std::string got;
  trickle([&](const std::string& s) { return client.send(s); }, "x", 50ms, 100, [&] {
    got += client.receive(0);
    return !got.empty() || client.closed();
  });
  while (!client.closed()) {
    std::string more = client.receive(5000);
    if (more.empty()) break;
    got += more;
  }
  EXPECT_EQ(status_line(got), "HTTP/1.1 408 Request Timeout") << got;
  EXPECT_EQ(field(got, "Connection"), "close");
  EXPECT_TRUE(client.closed());
}

// The :status of a response header block.
std::string status_of(const std::string& block) {
  nghttp2_hd_inflater* inflater = nullptr;
  nghttp2_hd_inflate_new(&inflater);
  std::string status;
  auto* in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (n < 0) break;
    in += n;
    left -= static_cast<size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      std::string name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      if (name == ":status") status.assign(reinterpret_cast<const char*>(nv.value), nv.valuelen);
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
    if (n == 0 && left == 0) break;
  }
  nghttp2_hd_inflate_del(inflater);
  return status;
}

TEST_F(BodyTimeoutsTls, Http2StreamTooSlowIsAnswered408AndResetOthersGoOn) {
  testsupport::H2Client client(port());
  ASSERT_TRUE(client.ok());
  std::string block = client.header_block("POST", "/slow", {{"content-length", "100"}});
  ASSERT_TRUE(client.frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, block));
  // One byte of body every 50 ms, while looking for the answer.
  std::optional<testsupport::H2Frame> answer, reset;
  for (int i = 0; i < 100 && !reset; ++i) {
    ASSERT_TRUE(client.frame(NGHTTP2_DATA, 0, 1, "x"));
    while (std::optional<testsupport::H2Frame> f = client.next_frame(50)) {
      if (f->stream != 1) continue;
      if (f->type == NGHTTP2_HEADERS) answer = f;
      if (f->type == NGHTTP2_RST_STREAM) reset = f;
    }
  }
  ASSERT_TRUE(answer.has_value()) << "no answer";
  EXPECT_EQ(status_of(answer->payload), "408");
  ASSERT_TRUE(reset.has_value()) << "the stream was not reset";
  // The connection goes on.
  ASSERT_TRUE(client.get(3, "/next"));
  std::optional<testsupport::H2Frame> next = client.wait_for(NGHTTP2_HEADERS, 3);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(status_of(next->payload), "200");
}

}  // namespace
}  // namespace http_server_test
