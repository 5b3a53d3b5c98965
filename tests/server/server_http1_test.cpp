// HTTP/1.x through the real server: what handlers see of a request, keep-alive and pipelining,
// bounds and malformed input, bodies, and how answers are completed.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/test_server.h"
#include "support/http_client.h"

namespace http_server_test {
namespace {

// Echoes what the handler sees, one field a line, and the body itself.
void echo(http::Response& w, http::Request& r) {
  // The cases below look for the lines this writes, such as "path=..." and "too_large=...".
  write_request_fields(w, r);
  // The body comes last and ends in a newline, like every other line, so that a search for a
  // wanted line plus "\n" can also find it.
  w.write("body=" + r.body + "\n");
}

// The tests rely on these exact numbers: 21 extra fields exceed 20, 1100 target bytes exceed 1024,
// a 9000-byte field exceeds 8 KiB, and a 5000-byte body exceeds 1000 while exactly 1000 does not.
server::ServerOptions small_limits() {
  server::ServerOptions o;
  o.max_header_bytes = 8 * 1024;
  o.max_headers = 20;
  o.max_target_bytes = 1024;
  o.max_body_bytes = 1000;
  return o;
}

// Each case opens its own connection and checks only the lines it lists, so the order of the echo
// and any lines it does not list do not matter.
TEST(Http1Request, FieldsAsHandlersSeeThem) {
  TestServer server(echo, small_limits());
  struct Case {
    std::string request;
    std::vector<std::string> lines;  // expected lines of the echo
  };
  // In the chunked case the sizes 3 and 4 give "abc" and "defg", 7 bytes; the extension ";ext=1"
  // and the trailer field add nothing to the body.
  const std::vector<Case> cases = {
      {"GET /a%20b?x=1&y=%20 HTTP/1.1\r\nHost: example.test\r\nX-Test: v\r\n\r\n",
       {"method=GET", "target=/a%20b?x=1&y=%20", "path=/a b", "raw_path=", "query=x=1&y=%20",
        "host=example.test", "version=11", "tls=0", "remote_is_loopback=1", "x=v"}},
      // A "/" escaped in the path keeps its escaped form beside the decoded one.
      {"GET /a%2Fb/c HTTP/1.1\r\nHost: h\r\n\r\n", {"path=/a/b/c", "raw_path=/a%2Fb/c", "query="}},
      // Lower-case escapes are not the canonical form either.
      {"GET /%7e%41 HTTP/1.1\r\nHost: h\r\n\r\n", {"path=/~A", "raw_path=/%7e%41"}},
      // Absolute form: path, query and host from the URL.
      {"GET http://example.com:8080/p/q?z HTTP/1.1\r\nHost: other\r\n\r\n",
       {"target=http://example.com:8080/p/q?z", "path=/p/q", "query=z", "host=example.com:8080"}},
      // HTTP/1.0 needs no Host.
      {"GET /old HTTP/1.0\r\n\r\n", {"path=/old", "host=", "version=10"}},
      // Any method token reaches the handler.
      {"PURGE /x HTTP/1.1\r\nHost: h\r\n\r\n", {"method=PURGE"}},
      {"POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", {"body=hello"}},
      {"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nTrailer-Field: t\r\n\r\n",
       {"body=abcdefg", "too_large=0"}},
      // Blanks around list elements, and empty elements, are a token list still.
      {"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ,  chunked \r\n\r\n2\r\nok\r\n0\r\n\r\n",
       {"body=ok"}},
      // A tab between a field's colon and its value is an ordinary blank elsewhere.
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Test:\tv\t\r\n\r\n", {"x=v"}},
      // Coding names are case-insensitive.
      {"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       {"body=ok"}},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    std::string response = client.read_response();
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << c.request;
    std::string body = body_of(response);
    // The appended newline makes a match end where a line of the echo ends.
    for (const std::string& line : c.lines)
      EXPECT_NE(body.find(line + "\n"), std::string::npos) << c.request << "\nwanted " << line
                                                           << "\ngot:\n" << body;
  }
}

TEST(Http1Connection, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
  TestServer server(echo);
  RawClient client(server.port());
  // One at a time on one connection.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send("GET /one" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string response = client.read_response();
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    EXPECT_EQ(field(response, "Connection"), "<none>");
    EXPECT_NE(body_of(response).find("path=/one" + std::to_string(i) + "\n"), std::string::npos);
  }
  // Several in one write, a body among them: answers in the order asked.
  std::string batch;
  // The five requests go out in one write; request 2 is a POST whose 3-byte body "xyz" must be
  // consumed by its Content-Length, or request 3 would be misread.
  for (int i = 0; i < 5; ++i) {
    if (i == 2) {
      batch += "POST /p2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz";
    } else {
      batch += "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    }
  }
  ASSERT_TRUE(client.send(batch));
  // Reading one answer at a time and matching /p0 to /p4 in turn checks that pipelined answers
  // keep the order of their requests.
  for (int i = 0; i < 5; ++i) {
    std::string response = client.read_response();
    EXPECT_NE(body_of(response).find("path=/p" + std::to_string(i) + "\n"), std::string::npos)
        << response;
    if (i == 2) {
      EXPECT_NE(body_of(response).find("body=xyz\n"), std::string::npos);
    }
  }
  // HTTP/1.0 keeps the connection only when asked to, and says so.
  RawClient old(server.port());
  // The first HTTP/1.0 request asks to keep the connection and gets "keep-alive" back; the second
  // does not ask, so the server answers with an HTTP/1.1 status line and then closes.
  ASSERT_TRUE(old.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(field(old.read_response(), "Connection"), "keep-alive");
  ASSERT_TRUE(old.send("GET /b HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(status_line(old.read_response()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(old.closed_by_server());
}

TEST(Http1Connection, CurlReusesTheConnection) {
  TestServer server(echo);
  // curl is given two URLs on the same server in one run; its verbose output, redirected into what
  // is captured, reports when it reuses the connection.
  std::string out = run_command("curl -s -v " + server.url("/1") + " " + server.url("/2") +
                                " 2>&1");
  EXPECT_NE(out.find("path=/1"), std::string::npos);
  EXPECT_NE(out.find("path=/2"), std::string::npos);
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
}

TEST(Http1Bounds, MalformedAndOversizedRequestsAreRefusedAndClosed) {
  TestServer server(echo, small_limits());
  std::string many_fields;
  // 21 fields F0 to F20 plus Host make 22, above max_headers of 20.
  for (int i = 0; i < 21; ++i) many_fields.append("F").append(std::to_string(i)).append(": v\r\n");
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  // Every case is refused with a status line; "target past the header limit" sends 20000 bytes,
  // more than both the 1024-byte target limit and the 8 KiB header limit, and still expects 414,
  // so the target limit is the one reported.
  const std::vector<Case> cases = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"asterisk", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad field name", "GET / HTTP/1.1\r\nHost: h\r\nBad Name: v\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request"},
      // The body's framing must be beyond doubt: chunked, and chunked last, or no coding at all.
      {"coding that only contains chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"coding without chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked not last",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked not last over two fields",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: identity\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
                        "0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"coding the server does not decode",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"empty coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // Obs-fold is refused wherever it is; Transfer-Encoding must be a plain token list.
      {"folded field", "GET / HTTP/1.1\r\nHost: h\r\nX-Test: a\r\n b\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: h\r\nX-Test: a\r\n\tb\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"folded empty value", "GET / HTTP/1.1\r\nHost: h\r\nX-Test:\r\n b\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"folded host", "GET / HTTP/1.1\r\nHost:\r\n h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"chunked on a folded line",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked continued by a fold",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n \r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"fold beside chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                              "X-Test: a\r\n b\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"tab before chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\tchunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"tab after chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\t\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"tab inside the list",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ,\tchunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked with a parameter",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked;q=1\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"folded trailer", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "0\r\nX-Trailer: a\r\n b\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked in HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"version", "GET / HTTP/1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: nothing\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed"},
      {"long target", "GET /" + std::string(1100, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 414 Request URI Too Long"},
      {"target past the header limit", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 Request URI Too Long"},
      {"big header", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"many fields", "GET / HTTP/1.1\r\nHost: h\r\n" + many_fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  // read_all takes everything until the end of the connection; every refusal must carry
  // Connection: close and a plain-text type, and the server must then close.
  for (const Case& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request)) << c.name;
    std::string response = client.read_all();
    EXPECT_EQ(status_line(response), c.status) << c.name;
    EXPECT_EQ(field(response, "Connection"), "close") << c.name;
    EXPECT_EQ(field(response, "Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
}

TEST(Http1Body, TooLargeBodyReachesTheHandlerMarkedAndTheConnectionCloses) {
  TestServer server(echo, small_limits());
  struct Case {
    std::string name;
    std::string request;
    std::string body_line;
  };
  // 0x258 is 600, so two such chunks make 1200 bytes against the 1000-byte limit, and the body
  // keeps just the first 1000.
  const std::string chunk = std::string(600, 'c');
  const std::vector<Case> cases = {
      // The length says it all: nothing of the body is read.
      {"content-length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" +
                             std::string(5000, 'x'),
       "body=\n"},
      // Chunked: what fits the limit is there.
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" +
                      chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n",
       "body=" + std::string(1000, 'c') + "\n"},
  };
  // The handler still runs, with 200 OK, and sees too_large=1; since the rest of the body is not
  // read, the connection must then close.
  for (const Case& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    std::string response = client.read_response();
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << c.name;
    EXPECT_NE(body_of(response).find("too_large=1\n"), std::string::npos) << c.name;
    EXPECT_NE(body_of(response).find(c.body_line), std::string::npos) << c.name;
    EXPECT_EQ(field(response, "Connection"), "close") << c.name;
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
  // Exactly at the limit is fine, and the connection stays.
  RawClient client(server.port());
  // A body of exactly max_body_bytes is not too large, and the connection stays open: no
  // Connection field.
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" +
                          std::string(1000, 'y')));
  std::string response = client.read_response();
  EXPECT_NE(body_of(response).find("too_large=0\n"), std::string::npos);
  EXPECT_EQ(field(response, "Connection"), "<none>");
}

TEST(Http1Body, ExpectContinueIsAnsweredBeforeTheBody) {
  TestServer server(echo, small_limits());
  RawClient client(server.port());
  ASSERT_TRUE(client.send(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The body has not been sent yet, so the 100 answer has to come first; the body goes out only
  // after it is read.
  std::string interim = client.read_response(true);
  EXPECT_EQ(status_line(interim), "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.send("data"));
  std::string response = client.read_response();
  EXPECT_NE(body_of(response).find("body=data\n"), std::string::npos) << response;
  // Too large by its length: no 100, the handler is told at once.
  RawClient big(server.port());
  // 99999 exceeds the 1000-byte limit by its length alone, so no 100 is sent and the handler runs
  // at once with too_large=1, without waiting for the body.
  ASSERT_TRUE(big.send(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999\r\nExpect: 100-continue\r\n\r\n"));
  response = big.read_response();
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_NE(body_of(response).find("too_large=1\n"), std::string::npos);
}

// Bytes that arrived on the server's end of client's connection but the server has not read
// yet, from the kernel's table of TCP sockets; -1 while that end is not in the table.
long unread_by_server(uint16_t server_port, const RawClient& client) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The client's own port is the remote port of the server's end in the table.
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
  char want[32];
  // Ports appear as four upper-case hex digits after the address, so port 443 is matched as
  // ":01BB".
  std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(server_port));
  char peer[32];
  std::snprintf(peer, sizeof peer, ":%04X", static_cast<unsigned>(ntohs(local.sin_port)));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // Each further line holds a slot, the local and remote address, the state, and the send and
  // receive queues as "tx:rx" in hex.
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local_address, remote_address, state, queues;
    in >> slot >> local_address >> remote_address >> state >> queues;
    // Matching both ends picks the server's row; the client's own row has the two addresses
    // swapped.
    if (local_address.ends_with(want) && remote_address.ends_with(peer)) {
      size_t colon = queues.find(':');
      if (colon == std::string::npos) return -1;
      // The part after the colon is the receive queue, parsed as hex, so "00000000:0000000A" gives
      // 10 unread bytes.
      return std::stol(queues.substr(colon + 1), nullptr, 16);
    }
  }
  return -1;
}

// Sends each piece only once the server has read everything before it, so that the server's
// parser sees the body in exactly those pieces.
bool send_in_pieces(uint16_t server_port, RawClient& client, const std::vector<std::string>& pieces) {
  // Each piece waits until the server's receive queue is empty, yielding in between; -1 (no row
  // found) keeps the wait going too, and after 5 s without reaching 0 the whole send fails.
  for (const std::string& piece : pieces) {
    if (!client.send(piece)) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (unread_by_server(server_port, client) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }
  return true;
}

TEST(Http1Body, ChunkedBodyIsReadHoweverItIsSplit) {
  TestServer server(echo, small_limits());
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string body_line;
  };
  // The splits fall where a chunked parser must decide: after the last chunk "0\r\n", a trailer
  // field or the final blank line may follow, so "T" alone starts a trailer and "\r" alone may
  // start the end.
  const std::vector<Case> cases = {
      // The last chunk alone, then the first byte of a trailer field.
      {"last chunk, then a trailer's first byte", {head, "0\r\n", "T", "est: 1\r\n\r\n"}, "body=\n"},
      {"last chunk, then the end", {head, "0\r\n", "\r", "\n"}, "body=\n"},
      {"byte by byte", {head, "0", "\r", "\n", "X", ":", " ", "y", "\r", "\n", "\r", "\n"},
       "body=\n"},
      {"head and last chunk together", {head + "0\r\n", "T", "est: 1\r\n\r\n"}, "body=\n"},
      {"data, then the last chunk", {head, "3\r\nabc\r\n", "0\r\n", "T", "est: 1\r\n\r\n"},
       "body=abc\n"},
      {"data split everywhere", {head, "3", "\r\na", "bc", "\r", "\n0", "\r\n", "\r\n"},
       "body=abc\n"},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(send_in_pieces(server.port(), client, c.pieces)) << c.name;
    std::string response = client.read_response();
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << c.name;
    EXPECT_NE(body_of(response).find(c.body_line), std::string::npos) << c.name << "\n" << response;
    // The connection goes on.
    ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_NE(body_of(client.read_response()).find("path=/next\n"), std::string::npos) << c.name;
  }
}

TEST(Http1Answer, CompletedWithLengthDateAndSniffedType) {
  auto handler = [](http::Response& w, http::Request& r) {
    // The markup is 43 bytes, and with no type set its answer is expected to be sniffed as
    // text/html.
    if (r.path == "/html") w.write("<!DOCTYPE html><html><body>hi</body></html>");
    if (r.path == "/typed") {
      w.headers.set("Content-Type", "application/json");
      w.write("{}");
    }
    // Writing nothing gives 200 with Content-Length 0 and no Content-Type.
    if (r.path == "/empty") {
    }
    if (r.path == "/nocontent") {
      w.write_header(204);
      // After a 204 the written body is dropped, and neither Content-Length nor a body is sent.
      w.write("dropped");
    }
    if (r.path == "/notmodified") {
      w.write_header(304);
    }
    if (r.path == "/created") w.write_header(201);
    if (r.path == "/close") {
      w.close = true;
      w.write("bye");
    }
    if (r.path == "/split") {
      // The CR and LF in the value come out as two spaces, so no Set-Cookie field appears; a
      // Transfer-Encoding set by the handler is not sent either.
      w.headers.set("X-Evil", "a\r\nSet-Cookie: x=1");
      w.headers.set("Bad Name", "v");
      w.headers.set("Transfer-Encoding", "chunked");
      w.write("ok");
    }
    if (r.path == "/unknown") w.write_header(599);
  };
  TestServer server(handler);
  struct Case {
    std::string path;
    std::string status;
    std::string content_type;
    std::string length;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/html", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "43",
       "<!DOCTYPE html><html><body>hi</body></html>"},
      {"/typed", "HTTP/1.1 200 OK", "application/json", "2", "{}"},
      {"/empty", "HTTP/1.1 200 OK", "<none>", "0", ""},
      {"/nocontent", "HTTP/1.1 204 No Content", "<none>", "<none>", ""},
      {"/notmodified", "HTTP/1.1 304 Not Modified", "<none>", "<none>", ""},
      {"/created", "HTTP/1.1 201 Created", "<none>", "0", ""},
      {"/unknown", "HTTP/1.1 599 status code 599", "<none>", "0", ""},
  };
  // One connection serves every case, so each answer must be framed exactly, by its length or by
  // having none for 204 and 304, for the next read to line up.
  RawClient client(server.port());
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send("GET " + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string response = client.read_response();
    EXPECT_EQ(status_line(response), c.status) << c.path;
    EXPECT_EQ(field(response, "Content-Type"), c.content_type) << c.path;
    EXPECT_EQ(field(response, "Content-Length"), c.length) << c.path;
    // Every answer, whatever its status, carries a Date field.
    EXPECT_NE(field(response, "Date"), "<none>") << c.path;
    EXPECT_EQ(body_of(response), c.body) << c.path;
  }
  // HEAD: the length the body would have, no body; the connection goes on.
  ASSERT_TRUE(client.send("HEAD /html HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Read with the same argument as the interim 100 answer, since no body follows the header; the
  // length is still the 43 that the GET gave.
  std::string head = client.read_response(true);
  EXPECT_EQ(field(head, "Content-Length"), "43");
  EXPECT_EQ(field(head, "Content-Type"), "text/html; charset=utf-8");
  // A handler cannot split the header or choose the framing.
  ASSERT_TRUE(client.send("GET /split HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string split = client.read_response();
  EXPECT_EQ(field(split, "X-Evil"), "a  Set-Cookie: x=1");
  EXPECT_EQ(field(split, "Set-Cookie"), "<none>");
  EXPECT_EQ(field(split, "Transfer-Encoding"), "<none>");
  EXPECT_EQ(body_of(split), "ok");
  // Response::close ends the connection after the answer.
  ASSERT_TRUE(client.send("GET /close HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Setting close in the handler puts Connection: close on the answer and ends the connection
  // after it.
  std::string closing = client.read_response();
  EXPECT_EQ(body_of(closing), "bye");
  EXPECT_EQ(field(closing, "Connection"), "close");
  EXPECT_TRUE(client.closed_by_server());
}

TEST(Http1Answer, AThrowingHandlerGets500AndServingGoesOn) {
  auto handler = [](http::Response& w, http::Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.write("fine");
  };
  TestServer server(handler);
  // stderr is captured only around the failing request, so the log holds its report: the client's
  // address and the exception's message.
  testing::internal::CaptureStderr();
  auto bad = testsupport::get(server.url("/throw"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad.status, 500);
  // The 500 answer has a fixed plain body, and a later request on the same server is still served
  // normally.
  EXPECT_EQ(bad.body, "500 Internal Server Error\n");
  EXPECT_NE(log.find("http: panic serving 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": boom"), std::string::npos) << log;
  auto good = testsupport::get(server.url("/ok"));
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "fine");
}

}  // namespace
}  // namespace http_server_test
