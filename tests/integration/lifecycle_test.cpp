// The server's life as an operator sees it, through the real binary: a stop that finishes the
// requests in progress, a second signal that does not wait, a restart on the same address that
// loses no request, and a certificate reloaded without a restart.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/site.h"
#include "support/tls_cert.h"

namespace ts = testsupport;
using namespace std::chrono_literals;

namespace {

// A connection that has had one answer and stays open (keep-alive).
int idle_keep_alive_connection(uint16_t port) {
  // Only one recv is made, so any bytes of the answer count as having had it; whatever is left
  // stays unread in the socket, and the connection then sits idle.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  std::string req = "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE in the test process. A short send counts
  // as a failure, just like an error.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
  char buf[4096];
  if (::recv(fd, buf, sizeof buf, 0) <= 0) return -1;
  return fd;
}

// Whether the peer has closed fd (reads to its end within timeout).
bool closed_by_peer(int fd, std::chrono::milliseconds timeout) {
  // The timeout is split into seconds and microseconds: 3000 ms gives tv_sec 3 and tv_usec 0, and
  // 1500 ms would give 1 and 500000.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  // Data still arriving is read and thrown away until the stream ends. A zero-byte read is an
  // orderly close and a reset also counts as closed. A receive timeout or any other error returns
  // false.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

ts::HttpReply slow_subscribe(const ts::Site& site, const std::string& cookie) {
  ts::HttpRequest req;
  // The 30 s client timeout is longer than the 1.5 s Stripe delays and the shutdown bounds used
  // below, so a short reply comes from the server, not from the client giving up.
  req.url = const_cast<ts::Site&>(site).url("/subscribe");
  req.headers = {{"Cookie", cookie}};
  req.timeout_ms = 30000;
  return ts::fetch(req);
}

TEST(Lifecycle, StopFinishesRequestsInProgressAndClosesIdleConnections) {
  // The 20 s shutdown timeout is far above the 1.5 s Stripe delay, so the request in progress can
  // finish before the server's deadline.
  ts::Site site({}, {"-shutdowntimeout=20s"});
  ts::Visitor member(site);
  ASSERT_EQ(member.register_account("stopper", "amber-lantern-42", "stopper@example.com").status, 303);
  ASSERT_EQ(member.sign_in("stopper", "amber-lantern-42").status, 303);
  int idle = idle_keep_alive_connection(site.server().port());
  ASSERT_GE(idle, 0);

  // Holding the customer_sessions call keeps /subscribe in progress. The wait that follows makes
  // sure the request has reached the fake Stripe before SIGTERM, so the signal lands mid-request.
  site.stripe().set_delay("/v1/customer_sessions", 1500ms);
  ts::HttpReply slow;
  std::thread client([&] { slow = slow_subscribe(site, member.cookie()); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (site.stripe().count("/v1/customer_sessions") < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(site.stripe().count("/v1/customer_sessions"), 1u);

  auto start = std::chrono::steady_clock::now();
  // start is taken before the signal, so the 8 s bound below covers the whole shutdown.
  ASSERT_EQ(::kill(site.server().pid(), SIGTERM), 0);
  ASSERT_TRUE(site.server().wait_for_log("Shutting down"));
  EXPECT_TRUE(closed_by_peer(idle, 3s)) << "the idle keep-alive connection stays open";
  ::close(idle);
  // Nothing new is taken.
  EXPECT_EQ(ts::get(site.url("/")).status, 0);

  client.join();
  EXPECT_EQ(slow.status, 200) << slow.error;
  // The 8 s bound is well below the 20 s shutdown timeout, so the server must exit once the slow
  // request is done instead of waiting out the timeout.
  EXPECT_EQ(site.server().wait_exit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(site.server().count_lines("Stopped"), 1u) << site.server().log();
}

TEST(Lifecycle, StopFinishesHttp2StreamsInProgress) {
  ts::TlsCert cert = ts::make_tls_cert();
  ASSERT_TRUE(cert.ok()) << cert.error;
  uint16_t port = ts::free_port();
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  // Production mode with TLS on a chosen port, so the client can negotiate HTTP/2 with the
  // generated certificate.
  ts::Site site({}, {"-production", "-prodaddr=127.0.0.1:" + std::to_string(port), "-certfile=" + cert.cert_file,
                     "-keyfile=" + cert.key_file, "-baseurl=" + base, "-shutdowntimeout=20s"});
  ts::Visitor member(site);
  ts::HttpRequest reg;
  reg.method = "POST";
  reg.url = base + "/register";
  reg.http2 = true;
  reg.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  reg.body = "username=streams&password=amber-lantern-42&email=streams%40example.com&firstname=A&lastname=B";
  ASSERT_EQ(ts::fetch(reg).status, 303);
  // The copy keeps reg's method, HTTP/2 flag and form content type; only the URL and body change.
  ts::HttpRequest login = reg;
  login.url = base + "/login";
  login.body = "username=streams&password=amber-lantern-42";
  auto signed_in = ts::fetch(login);
  ASSERT_EQ(signed_in.status, 303);
  ASSERT_FALSE(signed_in.set_cookies().empty());
  // cookie_pair reduces the first Set-Cookie header to the part a Cookie header carries.
  std::string cookie = ts::cookie_pair(signed_in.set_cookies()[0]);

  site.stripe().set_delay("/v1/customer_sessions", 1500ms);
  ts::HttpReply slow;
  std::thread client([&] {
    ts::HttpRequest req;
    req.url = base + "/subscribe";
    req.http2 = true;
    req.headers = {{"Cookie", cookie}};
    req.timeout_ms = 30000;
    slow = ts::fetch(req);
  });
  while (site.stripe().count("/v1/customer_sessions") < 1) std::this_thread::sleep_for(10ms);
  // The signal goes only after the stream has reached the fake Stripe, so it is cut into a live
  // HTTP/2 stream.
  ASSERT_EQ(::kill(site.server().pid(), SIGTERM), 0);
  client.join();
  EXPECT_EQ(slow.status, 200) << slow.error;
  // A version of 20 shows the reply really came over HTTP/2, not over a fallback to HTTP/1.1.
  EXPECT_EQ(slow.http_version, 20);
  EXPECT_EQ(site.server().wait_exit(10s), 0) << site.server().log();
  ts::remove_tls_cert(cert);
}

TEST(Lifecycle, SecondSignalStopsAtOnceAndShutdownTimeIsBounded) {
  // Both passes hold the Stripe call for 60 s, far past the 2 s shutdown timeout. The request
  // cannot finish, so the server has to cut it off.
  for (bool second_signal : {true, false}) {
    SCOPED_TRACE(second_signal ? "second signal" : "shutdown time");
    ts::Site site({}, {"-shutdowntimeout=2s"});
    ts::Visitor member(site);
    ASSERT_EQ(member.register_account("waiter", "amber-lantern-42", "waiter@example.com").status, 303);
    ASSERT_EQ(member.sign_in("waiter", "amber-lantern-42").status, 303);
    site.stripe().set_delay("/v1/customer_sessions", 60s);
    ts::HttpReply slow;
    std::thread client([&] { slow = slow_subscribe(site, member.cookie()); });
    while (site.stripe().count("/v1/customer_sessions") < 1) std::this_thread::sleep_for(10ms);

    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(site.server().pid(), SIGTERM), 0);
    ASSERT_TRUE(site.server().wait_for_log("Shutting down"));
    if (second_signal) {
      ASSERT_EQ(::kill(site.server().pid(), SIGINT), 0);
    }
    EXPECT_EQ(site.server().wait_exit(10s), 0) << site.server().log();
    auto took = std::chrono::steady_clock::now() - start;
    // With the second signal the exit must take under 1 s. Without it the 2 s timeout must be
    // waited out, so the time has to lie between 1.9 s and 4 s.
    EXPECT_LT(took, second_signal ? 1s : 4s);
    if (!second_signal) {
      EXPECT_GE(took, 1900ms);
    }
    // Releases the held Stripe call so nothing is left waiting on it. The client was cut off along
    // with the server, so it has no HTTP status (0).
    site.stripe().release_delayed();
    client.join();
    EXPECT_EQ(slow.status, 0);
  }
}

TEST(Lifecycle, SignalsInABurst) {
  ts::Site site;
  // Fifty hangups in a row must leave the server serving. Then twenty stop signals alternate,
  // SIGTERM on even i and SIGINT on odd. The server must end within 3 s and log "Shutting down" at
  // most once.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(::kill(site.server().pid(), SIGHUP), 0);
  EXPECT_EQ(ts::get(site.url("/")).status, 200);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(::kill(site.server().pid(), i % 2 ? SIGINT : SIGTERM), 0);
  EXPECT_EQ(site.server().wait_exit(10s), 0) << site.server().log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_LE(site.server().count_lines("Shutting down"), 1u);
}

TEST(Lifecycle, RestartOnTheSameAddressLosesNoRequest) {
  uint16_t port = ts::free_port();
  std::string addr = "-addr=127.0.0.1:" + std::to_string(port);
  // Both copies get -reuseport on the same address. config repeats the site's environment, so each
  // successor shares its database and fake Stripe.
  ts::Site site({}, {addr, "-reuseport"});
  ts::ServerConfig config;
  config.args = {addr, "-reuseport"};
  config.env = {{"SESSION_KEY", ts::kSessionKey},      {"STRIPE_SECRET_KEY", ts::kStripeKey},
                {"STRIPE_WEBHOOK_SECRET", ts::kWebhookSecret}, {"STRIPE_API_BASE", site.stripe().url()},
                {"DATABASE_URL", site.db().url()},      {"HASH_CONCURRENCY", "2"}};

  // Without the flag a second copy still fails on the taken address.
  auto plain = ts::run_to_exit({"-addr=127.0.0.1:" + std::to_string(port)}, config.env);
  // The plain copy must fail with the kernel's address-in-use message.
  EXPECT_NE(plain.status, 0);
  EXPECT_NE(plain.err.find("address already in use"), std::string::npos) << plain.err;

  std::atomic<bool> done{false};
  std::atomic<int> sent{0}, failed{0};
  std::string first_failure;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    // Four clients keep fetching the sign-in page. Only the thread whose failed++ returned 0
    // writes first_failure, so it has a single writer.
    clients.emplace_back([&] {
      while (!done) {
        auto r = ts::get("http://127.0.0.1:" + std::to_string(port) + "/login");
        ++sent;
        if (r.status != 200 && failed++ == 0) first_failure = std::to_string(r.status) + " " + r.error;
      }
    });
  }
  std::unique_ptr<ts::ServerProcess> old_one;
  std::unique_ptr<ts::ServerProcess> current;
  // In each of three rounds the successor starts and logs "Listening on" while its predecessor
  // still serves. At least 20 more requests pass before the predecessor gets SIGTERM, so every
  // handover happens under load. Round 0 stops the site's own server; later rounds stop the
  // previous successor.
  for (int round = 0; round < 3; ++round) {
    auto next = std::make_unique<ts::ServerProcess>(config);
    ASSERT_TRUE(next->wait_for_log("Listening on", 20s)) << next->log();
    ts::ServerProcess& stopping = current ? *current : site.server();
    int before = sent;
    while (sent < before + 20) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(::kill(stopping.pid(), SIGTERM), 0);
    EXPECT_EQ(stopping.wait_exit(20s), 0);
    // It sent new connections to its successor before closing, rather than racing them.
    EXPECT_EQ(stopping.count_lines("could not be sent to the other listeners"), 0u) << stopping.log();
    // The process just stopped is held one more round; the one held before is destroyed here.
    old_one = std::move(current);
    current = std::move(next);
  }
  // After the last handover, 20 more requests go to the final server before the clients stop.
  int before = sent;
  while (sent < before + 20) std::this_thread::sleep_for(5ms);
  done = true;
  for (auto& t : clients) t.join();
  // No request may fail across all three handovers, and at least 100 requests must have been sent
  // in total.
  EXPECT_EQ(failed.load(), 0) << "of " << sent.load() << "; first: " << first_failure;
  EXPECT_GT(sent.load(), 100);
}

// What a shell command prints; empty when it cannot run.
std::string command_output(const std::string& cmd) {
  std::string out;
  // popen runs the command through the shell. The pclose status is ignored, so a failing command
  // yields whatever it printed, usually nothing.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

std::string served_fingerprint(uint16_t port) {
  // s_client fetches the certificate the server presents, and x509 prints its SHA-256 fingerprint
  // in the same form file_fingerprint gives, so the two strings can be compared.
  return command_output("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                        " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null");
}

std::string file_fingerprint(const std::string& file) {
  return command_output("openssl x509 -noout -fingerprint -sha256 -in '" + file + "' 2>/dev/null");
}

TEST(Lifecycle, HangupReloadsTheCertificateAndKeepsTheOldOneWhenTheNewFails) {
  ts::TlsCert a = ts::make_tls_cert(), b = ts::make_tls_cert();
  ASSERT_TRUE(a.ok() && b.ok()) << a.error << b.error;
  namespace fs = std::filesystem;
  // The server is started with these live paths. install overwrites them, so each hangup rereads
  // whatever was copied last.
  std::string cert = a.dir + "/live-cert.pem", key = a.dir + "/live-key.pem";
  auto install = [&](const std::string& c, const std::string& k) {
    fs::copy_file(c, cert, fs::copy_options::overwrite_existing);
    fs::copy_file(k, key, fs::copy_options::overwrite_existing);
  };
  install(a.cert_file, a.key_file);
  uint16_t port = ts::free_port();
  ts::Site site({}, {"-production", "-prodaddr=127.0.0.1:" + std::to_string(port), "-certfile=" + cert,
                     "-keyfile=" + key, "-baseurl=https://127.0.0.1:" + std::to_string(port)});
  std::string fa = file_fingerprint(a.cert_file), fb = file_fingerprint(b.cert_file);
  ASSERT_FALSE(fa.empty());
  // The two generated certificates must differ, or swapping them would prove nothing.
  ASSERT_NE(fa, fb);
  EXPECT_EQ(served_fingerprint(port), fa);

  install(b.cert_file, b.key_file);
  ASSERT_EQ(::kill(site.server().pid(), SIGHUP), 0);
  ASSERT_TRUE(site.server().wait_for_log("Reloaded the certificate"));
  EXPECT_EQ(served_fingerprint(port), fb);

  struct Bad {
    const char* name;
    std::string cert, key;
  };
  std::string junk = a.dir + "/junk.pem";
  std::ofstream(junk) << "not a certificate\n";
  // Two bad installs: a certificate paired with another pair's key, and a file that is not PEM at
  // all. Each must leave b in service.
  for (const Bad& bad : {Bad{"mismatched pair", a.cert_file, b.key_file}, Bad{"junk", junk, junk}}) {
    SCOPED_TRACE(bad.name);
    size_t before = site.server().count_lines("x");
    (void)before;
    install(bad.cert, bad.key);
    // The log is snapshotted before the signal. Only the text added after it is searched, so the
    // message from the previous case does not count. The wait lasts up to 5 s.
    std::string log_before = site.server().log();
    ASSERT_EQ(::kill(site.server().pid(), SIGHUP), 0);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (site.server().log() == log_before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_NE(site.server().log().substr(log_before.size()).find("the old one stays"), std::string::npos);
    EXPECT_EQ(served_fingerprint(port), fb);
  }
  // Unreadable files: gone altogether.
  fs::remove(cert);
  // With the certificate file deleted, a hangup must log the file error and keep b in service.
  ASSERT_EQ(::kill(site.server().pid(), SIGHUP), 0);
  ASSERT_TRUE(site.server().wait_for_log("no such file or directory; the old one stays"));
  EXPECT_EQ(served_fingerprint(port), fb);
  ts::HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  // A plain HTTPS request still gets an answer after the failed reloads.
  EXPECT_EQ(ts::fetch(req).status, 200);
  ts::remove_tls_cert(a);
  ts::remove_tls_cert(b);
}

}  // namespace
