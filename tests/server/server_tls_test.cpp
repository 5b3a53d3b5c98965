// TLS and HTTP/2: ALPN choosing the protocol, requests and bodies over HTTP/2 with curl and
// nghttp, limits on streams, protocol errors that end one connection only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>

#include "http/response.h"
#include "server/test_server.h"
#include "support/eventually.h"
#include "support/h2_client.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/tls_cert.h"

namespace http_server_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The handler reached by every Tls test. /big streams the file whose path is the query string as a
// file body. /limit answers 413 when the server flagged the body as too large, and otherwise
// "fits" plus the body size. /close and /slow change how the answer goes out, then fall through to
// the field lines that most tests match with has_line.
base::Task<void> echo_async(http::Response& w, http::Request& r) {
  if (r.path == "/big") {
    // The query is the whole file path: LargeFileArrivesWholeOverBothProtocols asks for "/big?"
    // followed by its mkstemp name.
    int fd = ::open(r.query.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    w.file = http::file_body(fd, 0, static_cast<uint64_t>(st.st_size));
    w.headers.set("Content-Type", "application/octet-stream");
    co_return;
  }
  if (r.path == "/limit") {
    // The server still calls the handler for an oversized body and only sets body_too_large, so
    // the handler chooses the 413; Http2TooLargeBodyGoesToTheHandlerAndTheStreamEnds looks for
    // that status in nghttp's output.
    if (r.body_too_large) {
      w.write_header(413);
    } else {
      // A 1000-byte POST gives "fits 1000", the exact text the two limit tests compare against.
      w.write("fits " + std::to_string(r.body.size()));
    }
    co_return;
  }
  // Over HTTP/2, close = true shows up as a GOAWAY after the answer, which
  // ResponseCloseSendsGoawayOverHttp2 checks.
  if (r.path == "/close") w.close = true;
  // The 1500 ms pause makes /slow finish well after /quick on the same connection in
  // SlowHandlerOnOneStreamDoesNotHoldTheOthers.
  if (r.path == "/slow") co_await pause(1500ms);
  write_request_fields(w, r);
}

class Tls : public TlsServerTest {
 protected:
  // max_body_bytes is 307200 bytes. A 204800-byte POST fits under it, while a 400000-byte upload
  // does not. max_header_bytes is 8192, so a 9000-byte field is over it. The 500 ms header timeout
  // is what StalledHandshakeIsCutAtTheHeaderLimit expects to cut a half-sent ClientHello within 3
  // s.
  void SetUp() override {
    server::ServerOptions o;
    o.max_body_bytes = 300 * 1024;
    o.max_header_bytes = 8 * 1024;
    o.header_timeout = 500ms;
    start(echo_async, o);
  }
};

// The trailing newline stops "query=" from matching "query=q=4". The match is not anchored at a
// line start, though, so a line that merely ends in the given text also counts.
bool has_line(const std::string& body, const std::string& line) {
  return body.find(line + "\n") != std::string::npos;
}

TEST_F(Tls, AlpnChoosesHttp2OrHttp11) {
  struct Case {
    bool http2;
    long version;
  };
  // 20 and 11 are the version numbers fetch reports, and also what the handler writes as
  // http_version.
  for (Case c : {Case{true, 20}, Case{false, 11}}) {
    testsupport::HttpRequest req;
    // The encoded slash is decoded in path (/a/b) but kept in raw_path (/a%2Fb); the query arrives
    // without its "?".
    req.url = url("/a%2Fb?x=1");
    req.http2 = c.http2;
    auto reply = testsupport::fetch(req);
    ASSERT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.http_version, c.version);
    EXPECT_TRUE(has_line(reply.body, "version=" + std::to_string(c.version))) << reply.body;
    EXPECT_TRUE(has_line(reply.body, "tls=1"));
    EXPECT_TRUE(has_line(reply.body, "path=/a/b"));
    EXPECT_TRUE(has_line(reply.body, "raw_path=/a%2Fb"));
    EXPECT_TRUE(has_line(reply.body, "query=x=1"));
    EXPECT_TRUE(has_line(reply.body, "host=127.0.0.1:" + std::to_string(port())));
    EXPECT_NE(reply.headers.value("Date"), "");
    // The handler never sets Content-Length; the server derives it from the bytes written with
    // w.write.
    EXPECT_EQ(reply.headers.value("Content-Length"), std::to_string(reply.body.size()));
  }
  // A client that offers no ALPN at all gets HTTP/1.1.
  std::string out = run_command("printf 'GET /x HTTP/1.1\\r\\nHost: h\\r\\nConnection: close\\r\\n\\r\\n'"
                                " | timeout 10 openssl s_client -quiet -connect 127.0.0.1:" +
                                std::to_string(port()) + " 2>/dev/null");
  // The piped request asks for Connection: close, so the server ends the exchange and s_client
  // exits; "timeout 10" bounds it otherwise. s_client sends no ALPN unless asked, so the handler's
  // line reads version=11.
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("version=11"), std::string::npos) << out;
}

TEST_F(Tls, Http2PostsAndHeadersAndCookies) {
  // A body well past the initial flow-control window.
  std::string body(200 * 1024, 'p');
  // 204800 bytes is under max_body_bytes, so the whole body reaches the handler and body_size
  // echoes it exactly.
  testsupport::HttpRequest req;
  req.method = "POST";
  req.url = url("/form");
  req.body = body;
  req.http2 = true;
  req.headers = {{"Cookie", "a=1"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  auto reply = testsupport::fetch(req);
  ASSERT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.http_version, 20);
  EXPECT_TRUE(has_line(reply.body, "method=POST"));
  EXPECT_TRUE(has_line(reply.body, "body_size=" + std::to_string(body.size())));

  // nghttp sends cookies as separate fields; handlers see one Cookie header.
  std::string out = run_command("timeout 20 nghttp -H 'cookie: a=1' -H 'cookie: b=2' " +
                                url("/c") + " 2>&1");
  // The handler prints the single Cookie header it sees, so the two separate cookie fields must
  // arrive joined with "; ".
  EXPECT_NE(out.find("cookie=a=1; b=2"), std::string::npos) << out;

  // HEAD: the length, no body.
  testsupport::HttpRequest head;
  // The handler runs for HEAD as for GET and writes its field lines. The length is therefore
  // non-zero while the body stays empty.
  head.method = "HEAD";
  head.url = url("/h");
  head.http2 = true;
  auto head_reply = testsupport::fetch(head);
  EXPECT_EQ(head_reply.status, 200);
  EXPECT_EQ(head_reply.body, "");
  EXPECT_NE(head_reply.headers.value("Content-Length"), "0");
}

TEST_F(Tls, Http2ManyStreamsOnOneConnection) {
  // nghttp fetches these at once over one connection.
  std::string urls;
  // Thirty URLs on one nghttp command line. -n discards the bodies, and -v prints the frames, so
  // each answered stream leaves one ":status: 200" line to count.
  for (int i = 0; i < 30; ++i) urls.append(" ").append(url("/s" + std::to_string(i)));
  std::string out = run_command("timeout 30 nghttp -n -v" + urls + " 2>&1");
  int answered = 0;
  // Each search starts one past the last hit, so every occurrence is counted once.
  for (size_t at = out.find(":status: 200"); at != std::string::npos;
       at = out.find(":status: 200", at + 1))
    ++answered;
  EXPECT_EQ(answered, 30) << out.substr(0, 2000);
  // nghttp -v prints the server's SETTINGS frame, which must advertise a concurrency limit of 100
  // streams.
  EXPECT_NE(out.find("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100"), std::string::npos);
}

// The body of the answer on stream id, read frame by frame until its end (empty if it does
// not come).
std::string h2_answer_body(testsupport::H2Client& c, int32_t id) {
  // Frames of other streams, and every non-DATA frame including the response HEADERS, are skipped.
  // The body gathered so far is returned when END_STREAM arrives on this stream, or when
  // next_frame yields nothing.
  std::string body;
  for (;;) {
    std::optional<testsupport::H2Frame> f = c.next_frame();
    if (!f) return body;
    if (f->type == NGHTTP2_DATA && f->stream == id) {
      body += f->payload;
      if (f->flags & NGHTTP2_FLAG_END_STREAM) return body;
    }
  }
}

TEST_F(Tls, Http2StreamsOfOneConnectionSeeOnlyTheirOwnRequest) {
  // A connection uses the storage of finished streams again: nothing of an earlier request
  // (fields, cookies, body, query) shows in a later one, however they alternate.
  testsupport::H2Client c(port());
  ASSERT_TRUE(c.ok());
  // Client-opened stream ids must be odd and increasing: 1, 3, 5, … up to 39 over the twenty
  // rounds.
  int32_t id = 1;
  for (int round = 0; round < 20; ++round, id += 2) {
    // Rounds alternate, so each bare GET follows a stream that set every field. Any field left
    // over from reused storage would then show up in the bare answer.
    const bool full = round % 2 == 0;
    const std::string form = "f=" + std::to_string(round);
    if (full) {
      std::string block = c.header_block(
          "POST", "/full?q=" + std::to_string(round),
          {{"x-test", "one"}, {"cookie", "a=1"}, {"cookie", "b=2"},
           {"content-length", std::to_string(form.size())}});
      // HEADERS ends the header block but not the stream, and the DATA frame carrying the form
      // ends it. The content-length matches the form, e.g. "f=12" is 4 bytes in round 12.
      ASSERT_TRUE(c.send(testsupport::H2Client::encode(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id, block) +
                         testsupport::H2Client::encode(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, id, form)));
    } else {
      ASSERT_TRUE(c.get(id, "/bare"));
    }
    std::string body = h2_answer_body(c, id);
    SCOPED_TRACE("stream " + std::to_string(id) + ":\n" + body);
    if (full) {
      EXPECT_TRUE(has_line(body, "method=POST"));
      EXPECT_TRUE(has_line(body, "query=q=" + std::to_string(round)));
      EXPECT_TRUE(has_line(body, "x=one"));
      EXPECT_TRUE(has_line(body, "cookie=a=1; b=2"));
      EXPECT_TRUE(has_line(body, "body_size=" + std::to_string(form.size())));
    } else {
      EXPECT_TRUE(has_line(body, "method=GET"));
      EXPECT_TRUE(has_line(body, "path=/bare"));
      // Empty values are matched as "name=\n", so any leftover query, X-Test, cookie or body from
      // the previous round fails these checks.
      EXPECT_TRUE(has_line(body, "query="));
      EXPECT_TRUE(has_line(body, "x="));
      EXPECT_TRUE(has_line(body, "cookie="));
      EXPECT_TRUE(has_line(body, "body_size=0"));
      EXPECT_TRUE(has_line(body, "too_large=0"));
    }
  }
}

TEST_F(Tls, Http2TooLargeBodyGoesToTheHandlerAndTheStreamEnds) {
  // $$ gives the shell's process id, so the temporary file name is unique to this run. The 400000
  // zero bytes are posted to /limit twice on one nghttp connection, and each is over the
  // 307200-byte limit.
  std::string out = run_command("head -c 400000 /dev/zero > /tmp/h2big.$$; timeout 20 nghttp -v -d "
                                "/tmp/h2big.$$ " +
                                url("/limit") + " " + url("/limit") + " 2>&1; rm -f /tmp/h2big.$$");
  EXPECT_NE(out.find(":status: 413"), std::string::npos) << out.substr(0, 3000);
  // A body within the limit on another connection is fine.
  testsupport::HttpRequest req;
  req.method = "POST";
  req.url = url("/limit");
  req.body = std::string(1000, 'x');
  req.http2 = true;
  auto reply = testsupport::fetch(req);
  EXPECT_EQ(reply.body, "fits 1000");
}

// Many half-sent bodies on one connection: past a few bodies' worth, streams are refused, and
// the connection and the server go on.
TEST_F(Tls, Http2BodiesHeldPerConnectionAreBounded) {
  // One connection (-c 1) carries eight streams at once (-m 8, -n 8), each uploading 250000 bytes.
  // Each body fits max_body_bytes on its own; together they do not.
  std::string out = run_command("head -c 250000 /dev/zero > /tmp/h2many.$$; timeout 20 h2load -c 1 -m 8 -n 8 "
                                "-d /tmp/h2many.$$ " + url("/limit") + " 2>&1; rm -f /tmp/h2many.$$");
  // Eight 250 KB uploads at once against a limit of four 300 KiB bodies' worth.
  int succeeded = -1, failed = -1;
  size_t at = out.find("requests: ");
  ASSERT_NE(at, std::string::npos) << out;
  // The %*d conversions skip total, started and done, so only succeeded and failed are stored.
  // Anything other than 2 means h2load's summary line did not parse.
  ASSERT_EQ(sscanf(out.c_str() + at, "requests: %*d total, %*d started, %*d done, %d succeeded, %d failed",
                   &succeeded, &failed), 2) << out;
  // Some uploads must be refused and some served. The fresh request that follows shows that the
  // server goes on answering new connections.
  EXPECT_GE(succeeded, 1) << out;
  EXPECT_GE(failed, 1) << out;
  testsupport::HttpRequest req;
  req.method = "POST";
  req.url = url("/limit");
  req.body = std::string(1000, 'x');
  req.http2 = true;
  EXPECT_EQ(testsupport::fetch(req).body, "fits 1000");
}

TEST_F(Tls, Http2HeaderListOverTheLimitGets431) {
  testsupport::HttpRequest req;
  req.url = url("/");
  req.http2 = true;
  // 9000 bytes in one field exceeds max_header_bytes of 8192.
  req.headers = {{"X-Big", std::string(9000, 'b')}};
  auto reply = testsupport::fetch(req);
  EXPECT_EQ(reply.status, 431) << reply.error;
}

TEST_F(Tls, LargeFileArrivesWholeOverBothProtocols) {
  char name[] = "/tmp/h2-file-XXXXXX";
  int fd = mkstemp(name);
  std::string content(3 << 20, '\0');
  // i * 13 truncated to a char gives a repeating pattern with every byte value. A shifted or
  // misordered chunk would therefore not compare equal.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  for (bool http2 : {true, false}) {
    testsupport::HttpRequest req;
    // The query is the temporary file's full path, which echo_async opens as it stands.
    req.url = url(std::string("/big?") + name);
    req.http2 = http2;
    auto reply = testsupport::fetch(req);
    EXPECT_EQ(reply.http_version, http2 ? 20 : 11);
    EXPECT_EQ(reply.body.size(), content.size());
    EXPECT_TRUE(reply.body == content);
  }
  ::unlink(name);
}

TEST_F(Tls, ResponseCloseSendsGoawayOverHttp2) {
  std::string out = run_command("timeout 20 nghttp -v " + url("/close") + " 2>&1");
  EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
  EXPECT_NE(out.find("recv GOAWAY"), std::string::npos) << out;
}

// A TLS client speaking raw HTTP/2 frames.
class RawH2 {
 public:
  // The ALPN list is in wire form, a length byte followed by the name. sizeof minus one drops the
  // string's terminating NUL. The 5 s receive timeout makes SSL_read give up rather than block
  // forever in goaway_code and ends. If connect fails, ssl_ stays null and ok_ stays false.
  explicit RawH2(uint16_t port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    static const unsigned char protos[] = "\x02h2";
    SSL_CTX_set_alpn_protos(ctx_, protos, sizeof protos - 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  // ssl_ is created only after a successful connect, so it is freed only when set; ctx_ and the
  // socket always exist.
  ~RawH2() {
    if (ssl_) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    // With no protocol selected, p is null and the length is forced to zero, giving an empty
    // string.
    return std::string(reinterpret_cast<const char*>(p), p ? n : 0);
  }
  bool send(const std::string& bytes) {
    // True only when SSL_write reports every byte written in one call.
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // Sends a PING every 100 ms for up to total_ms, reading what comes back; true once a GOAWAY
  // arrives (or the server ends the connection).
  bool goaway_while_pinging(int total_ms) {
    // Nine bytes of HTTP/2 frame header (length 8, type PING, stream 0), then the eight bytes of
    // opaque payload a PING carries.
    static const std::string kPing = std::string("\0\0\x08\x06\0\0\0\0\0", 9) + std::string(8, 'p');
    std::string in;
    char buf[16384];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms);
    auto next_ping = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::chrono::steady_clock::now() >= next_ping) {
        if (!send(kPing)) return true;
        // The next ping is scheduled from the previous schedule rather than from now, so pings
        // stay on a 100 ms grid even when reads run late.
        next_ping += std::chrono::milliseconds(100);
      }
      pollfd p{fd_, POLLIN, 0};
      // TLS may already hold decrypted bytes that poll on the socket cannot see, so SSL_pending is
      // checked first. The 20 ms poll keeps the loop returning to the ping schedule.
      if (SSL_pending(ssl_) == 0 && ::poll(&p, 1, 20) <= 0) continue;
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return true;
      in.append(buf, static_cast<size_t>(n));
      while (in.size() >= 9) {
        // The frame length is the first three bytes read big-endian; e.g. 00 00 08 gives 8, so a
        // PING ack occupies 17 bytes. Byte 3 is the type, and 7 is GOAWAY.
        size_t len = (static_cast<unsigned char>(in[0]) << 16) |
                     (static_cast<unsigned char>(in[1]) << 8) | static_cast<unsigned char>(in[2]);
        // A frame that has only partly arrived stays in the buffer until more bytes come.
        if (in.size() < 9 + len) break;
        if (in[3] == 7) return true;
        in.erase(0, 9 + len);
      }
    }
    return false;
  }
  // Reads frames until a GOAWAY or the end; gives the GOAWAY's error code, or -1.
  long goaway_code() {
    std::string in;
    char buf[16384];
    for (;;) {
      while (in.size() >= 9) {
        size_t len = (static_cast<unsigned char>(in[0]) << 16) |
                     (static_cast<unsigned char>(in[1]) << 8) | static_cast<unsigned char>(in[2]);
        if (in.size() < 9 + len) break;
        // A GOAWAY payload starts with a 4-byte last stream id (bytes 9 to 12). The error code
        // follows in bytes 13 to 16, big-endian.
        if (in[3] == 7 && len >= 8) {
          auto b = [&](size_t i) { return static_cast<unsigned long>(static_cast<unsigned char>(in[i])); };
          return static_cast<long>((b(13) << 24) | (b(14) << 16) | (b(15) << 8) | b(16));
        }
        in.erase(0, 9 + len);
      }
      int n = SSL_read(ssl_, buf, sizeof buf);
      // End of stream, a TLS error and the 5 s receive timeout all end the search without a
      // GOAWAY.
      if (n <= 0) return -1;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether the server ends the connection (read gives end or error) within the read timeout.
  bool ends() {
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        // Clears OpenSSL's per-thread error queue, so the failure of this read does not show up in
        // later SSL calls.
        ERR_clear_error();
        return true;
      }
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

// kPreface is the fixed opening every HTTP/2 client sends. kEmptySettings is a SETTINGS frame
// header with zero length and no flags.
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string kEmptySettings = std::string("\0\0\0\x04\0\0\0\0\0", 9);

TEST_F(Tls, MalformedFramesEndThatConnectionOnly) {
  struct Case {
    std::string name;
    std::string frames;
    long goaway;  // expected error code, -1 for a plain close
  };
  // The first case sends a 1-byte DATA frame whose stream field is 0. The second sends a 3-byte
  // SETTINGS frame straight after the preface.
  const std::vector<Case> cases = {
      // DATA on stream 0.
      {"data on stream 0", kPreface + kEmptySettings + std::string("\0\0\x01\0\0\0\0\0\0x", 10),
       1},
      // SETTINGS whose length is not a multiple of six.
      {"short settings", kPreface + std::string("\0\0\x03\x04\0\0\0\0\0abc", 12), 6},
      // Not HTTP/2 at all after choosing it.
      {"no preface", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", -1},
  };
  for (const Case& c : cases) {
    RawH2 client(port());
    ASSERT_TRUE(client.ok()) << c.name;
    ASSERT_EQ(client.alpn(), "h2");
    ASSERT_TRUE(client.send(c.frames)) << c.name;
    // Only cases with an expected code read for a GOAWAY; the "no preface" case only needs the
    // connection to end.
    if (c.goaway >= 0) {
      EXPECT_EQ(client.goaway_code(), c.goaway) << c.name;
    }
    EXPECT_TRUE(client.ends()) << c.name;
  }
  // A new connection still being served shows that the bad frames ended only their own
  // connections.
  testsupport::HttpRequest req;
  req.url = url("/still");
  req.http2 = true;
  EXPECT_EQ(testsupport::fetch(req).status, 200);
}

TEST_F(Tls, PlainHttpOnTheTlsPortIsToldSo) {
  // The server runs in this process, so its log lines on stderr land in the capture.
  testing::internal::CaptureStderr();
  RawClient client(port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string answer = client.read_all();
  std::string log = testing::internal::GetCapturedStderr();
  // read_all reads until the server closes or 3 s pass without data. The answer must be exactly
  // this HTTP/1.0 text, with no other fields.
  EXPECT_EQ(answer,
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  EXPECT_NE(log.find("client sent an HTTP request to an HTTPS server"), std::string::npos) << log;
}

TEST_F(Tls, IdleHttp2ConnectionGetsGoawayAndCloses) {
  RawH2 client(port());
  ASSERT_TRUE(client.ok());
  // The connection opens cleanly but sends no request, so only the server's idle handling can end
  // it. A GOAWAY with code 0 and then the close must both come within 4 s.
  ASSERT_TRUE(client.send(kPreface + kEmptySettings));
  auto start = Clock::now();
  EXPECT_EQ(client.goaway_code(), 0);  // NO_ERROR
  EXPECT_TRUE(client.ends());
  EXPECT_LT(Clock::now() - start, 4s);
}

// PINGs are no request: a connection that only sends control frames still meets its limit.
TEST_F(Tls, ControlFramesAloneDoNotKeepAnHttp2ConnectionOpen) {
  RawH2 client(port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(kPreface + kEmptySettings));
  // Pings go out every 100 ms for four seconds, and a GOAWAY or a close must come during them.
  EXPECT_TRUE(client.goaway_while_pinging(4000));
}

TEST_F(Tls, StalledHandshakeIsCutAtTheHeaderLimit) {
  testsupport::StderrCapture log;
  RawClient client(port());
  // Three bytes that begin a TLS record, so the handshake starts but can never finish.
  ASSERT_TRUE(client.send("\x16\x03\x01"));  // the start of a ClientHello, then nothing
  auto start = Clock::now();
  EXPECT_TRUE(client.closed_by_server(5000));
  EXPECT_LT(Clock::now() - start, 3s);
  // The log line can trail the close, so eventually polls the captured log for it.
  EXPECT_TRUE(testsupport::eventually([&] { return log.has("http: TLS handshake error from 127.0.0.1:"); }))
      << log.text();
}

TEST_F(Tls, SlowHandlerOnOneStreamDoesNotHoldTheOthers) {
  // Both on one connection: the quick one answers while the slow one still runs.
  std::string out = run_command("timeout 20 nghttp -v " + url("/slow") + " " + url("/quick") +
                                " 2>&1");
  // nghttp -v prints each response as it arrives. /quick's body must therefore come before
  // /slow's, which waits 1500 ms.
  size_t quick = out.find("path=/quick");
  size_t slow = out.find("path=/slow");
  ASSERT_NE(quick, std::string::npos) << out;
  ASSERT_NE(slow, std::string::npos) << out;
  EXPECT_LT(quick, slow);
}

// Handlers that answer within the call (as the static files): over HTTP/2 the answer is
// submitted from inside the frame's callback.
class TlsAtOnce : public TlsServerTest {
 protected:
  void SetUp() override {
    // at_once wraps a plain function: the server answers within the call. A throw from it is
    // expected as a 500 with the exception text logged.
    start(at_once([](http::Response& w, http::Request& r) {
      if (r.path == "/throw") throw std::runtime_error("boom");
      if (r.path == "/close") w.close = true;
      w.write("path=" + r.path + "\n");
    }));
  }
};

TEST_F(TlsAtOnce, Http2AnswersEveryStreamAThrowOneWith500AndACloseWithGoaway) {
  testing::internal::CaptureStderr();
  // All three URLs go on one connection. The throw on the middle stream must not cost /a or /b
  // their answers.
  std::string out = run_command("timeout 20 nghttp -v " + url("/a") + " " + url("/throw") + " " + url("/b") + " 2>&1");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("path=/a"), std::string::npos) << out;
  EXPECT_NE(out.find("path=/b"), std::string::npos) << out;
  EXPECT_NE(out.find(":status: 500"), std::string::npos) << out;
  EXPECT_NE(log.find(": boom"), std::string::npos) << log;
  // A thrown handler's answer closes the connection: the streams taken before are answered.
  EXPECT_NE(out.find("recv GOAWAY"), std::string::npos) << out;

  // A fresh nghttp run and connection, so the GOAWAY here can come only from close = true.
  out = run_command("timeout 20 nghttp -v " + url("/close") + " 2>&1");
  EXPECT_NE(out.find("path=/close"), std::string::npos) << out;
  EXPECT_NE(out.find("recv GOAWAY"), std::string::npos) << out;
}

}  // namespace
}  // namespace http_server_test
