// HTTP/2 floods that cost the server work without moving a request on end their connection with
// GOAWAY (ENHANCE_YOUR_CALM); ordinary use of the same frames does not.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/test_server.h"
#include "support/h2_client.h"
#include "support/tls_cert.h"

namespace http_server_test {

using testsupport::H2Client;
using testsupport::H2Frame;

namespace {

using namespace std::chrono_literals;

class Http2Floods : public TlsServerTest {
 protected:
  void SetUp() override {
    start([](http::Response& w, http::Request& r) { w.write("path=" + r.path); });
  }

  // The error code of the GOAWAY the server sends within a few seconds, or -1.
  static long goaway_code(H2Client& client) {
    std::optional<H2Frame> f = client.wait_for(NGHTTP2_GOAWAY, 0, 5000);
    if (!f || f->payload.size() < 8) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(f->payload.data());
    return static_cast<long>((static_cast<uint32_t>(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7]);
  }
};

TEST_F(Http2Floods, FramesWithoutProgressEndTheConnection) {
  struct Case {
    std::string name;
    std::function<bool(H2Client&)> setup;  // before the flood
    std::function<bool(H2Client&)> frame;  // one frame of the flood
  };
  const std::vector<Case> cases = {
      {"window updates of 1 byte", nullptr,
       [](H2Client& c) { return c.frame(NGHTTP2_WINDOW_UPDATE, 0, 0, H2Client::be32(1)); }},
      {"empty DATA frames",
       [](H2Client& c) {
         return c.frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, c.header_block("POST", "/"));
       },
       [](H2Client& c) { return c.frame(NGHTTP2_DATA, 0, 1, ""); }},
      {"PINGs", nullptr,
       [](H2Client& c) { return c.frame(NGHTTP2_PING, 0, 0, std::string(8, 'p')); }},
      {"SETTINGS", nullptr, [](H2Client& c) { return c.frame(NGHTTP2_SETTINGS, 0, 0, ""); }},
  };
  for (const Case& c : cases) {
    H2Client client(server_->port());
    ASSERT_TRUE(client.ok()) << c.name;
    if (c.setup) {
      ASSERT_TRUE(c.setup(client)) << c.name;
    }
    for (int i = 0; i < 3000; ++i) {
      if (!c.frame(client)) break;  // the server may have closed already
    }
    EXPECT_EQ(goaway_code(client), NGHTTP2_ENHANCE_YOUR_CALM) << c.name;
  }
}

TEST_F(Http2Floods, HpackReferencesToALargeEntryEndTheConnection) {
  H2Client client(server_->port());
  ASSERT_TRUE(client.ok());
  // A 4000-byte field enters the dynamic table (index 62), then one byte per reference to it:
  // 16 KiB of frame that would decode to some 60 MB of header list. Stream after stream.
  for (int32_t id = 1; id < 2 * 40; id += 2) {
    std::string block = client.header_block("GET", "/", {{"x-big", std::string(4000, 'b')}});
    block += std::string(16384 - block.size(), static_cast<char>(0x80 | 62));
    if (!client.frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                      block))
      break;
  }
  EXPECT_EQ(goaway_code(client), NGHTTP2_ENHANCE_YOUR_CALM);
}

TEST_F(Http2Floods, OrdinaryControlFramesBesideRequestsAreServed) {
  // Many requests, each with a PING, SETTINGS and window update of its own: past the flat
  // allowance in all, but each request brings some of its own.
  H2Client client(server_->port());
  ASSERT_TRUE(client.ok());
  for (int32_t id = 1; id < 2 * 200; id += 2) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(client.frame(NGHTTP2_PING, 0, 0, std::string(8, 'p')));
      ASSERT_TRUE(client.frame(NGHTTP2_SETTINGS, 0, 0, ""));
      ASSERT_TRUE(client.frame(NGHTTP2_WINDOW_UPDATE, 0, 0, H2Client::be32(100)));
    }
    ASSERT_TRUE(client.get(id, "/n"));
    std::optional<H2Frame> data = client.wait_for(NGHTTP2_DATA, id);
    ASSERT_TRUE(data.has_value()) << id;
    EXPECT_EQ(data->payload, "path=/n");
  }
}

}  // namespace
}  // namespace http_server_test
