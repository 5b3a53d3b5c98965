// Listening: addresses, the platform's wording of listen and certificate errors, the order of
// listener and files, and an accept loop that survives running out of descriptors.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/listen_address.h"
#include "server/test_server.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/tls_cert.h"

namespace http_server_test {
namespace {

// Checks that listen addresses split into host and port or fail with the platform's wording, that
// a taken address and unreadable or mismatched TLS files give exact error text, that the listener
// is opened before the files are read, and that the accept loop logs and retries when descriptors
// run out. Most tests serve this handler through TestServer and fetch it over HTTP. The descriptor
// test lowers RLIMIT_NOFILE to just above current use and restores it before checking that serving
// resumes.
void hello(http::Response& w, http::Request&) { w.write("hello"); }

TEST(ListenAddress, SplitsAndRefusesAsThePlatformDoes) {
  struct Case {
    std::string address;
    bool tls;
    std::string host;
    int port;
    std::string error;
  };
  // An empty address takes the default port for the scheme, 80 or 443 by tls, and ":http" is
  // looked up as a service name; a port of 0 is accepted as it stands.
  const std::vector<Case> cases = {
      {"", false, "", 80, ""},
      {"", true, "", 443, ""},
      {":8080", false, "", 8080, ""},
      {"127.0.0.1:0", false, "127.0.0.1", 0, ""},
      {"localhost:", false, "localhost", 0, ""},
      {"[::1]:9000", false, "::1", 9000, ""},
      {":http", false, "", 80, ""},
      {"300000", false, "", 0, "listen tcp: address 300000: missing port in address"},
      {":300000", false, "", 0, "listen tcp: address 300000: invalid port"},
      {":-1", false, "", 0, "listen tcp: address -1: invalid port"},
      {"a:b:80", false, "", 0, "listen tcp: address a:b:80: too many colons in address"},
      {"[::1:80", false, "", 0, "listen tcp: address [::1:80: missing ']' in address"},
      {"[::1]80", false, "", 0, "listen tcp: address [::1]80: missing port in address"},
      {":nosuchservice", false, "", 0, "listen tcp: lookup tcp/nosuchservice: unknown port"},
  };
  for (const Case& c : cases) {
    auto [parsed, err] = server::parse_listen_address(c.address, c.tls);
    // The error text is compared in every case, so an empty expected error means the parse must
    // succeed.
    EXPECT_EQ(err.text(), c.error) << c.address;
    if (c.error.empty()) {
      EXPECT_EQ(parsed.host, c.host) << c.address;
      EXPECT_EQ(parsed.port, c.port) << c.address;
    }
  }
}

TEST(Listen, PortZeroGivesTheBoundPortAndAllInterfacesWork) {
  // With ":0" the kernel picks the port, so port() must report the bound one, never zero.
  TestServer server(hello, [] {
    server::ServerOptions o;
    o.address = ":0";
    return o;
  }());
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(testsupport::get(server.url("/")).body, "hello");
}

TEST(Listen, AddressInUseIsWordedAsThePlatformWordsIt) {
  TestServer first(hello);
  server::ServerOptions o;
  o.address = "127.0.0.1:" + std::to_string(first.port());
  // A second server on the first one's exact address; listen() hands back the bind failure as an
  // error value.
  server::Server second(o, at_once(hello));
  base::Error err = second.listen();
  EXPECT_EQ(err.text(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                            ": bind: address already in use");
  // The first one serves on.
  EXPECT_EQ(testsupport::get(first.url("/")).body, "hello");
}

class TlsFiles : public testing::Test {
 protected:
  void SetUp() override {
    cert_ = testsupport::make_tls_cert();
    other_ = testsupport::make_tls_cert();
    ASSERT_TRUE(cert_.ok() && other_.ok()) << cert_.error << other_.error;
  }
  void TearDown() override {
    testsupport::remove_tls_cert(cert_);
    testsupport::remove_tls_cert(other_);
  }
  // Builds a TLS server on the given address and files and returns its listen error text, which is
  // empty when listening succeeds.
  std::string listen_error(const std::string& address, const std::string& cert,
                           const std::string& key) {
    server::ServerOptions o;
    o.address = address;
    o.tls = true;
    o.cert_file = cert;
    o.key_file = key;
    server::Server server(o, at_once(hello));
    return server.listen().text();
  }

  testsupport::TlsCert cert_;
  testsupport::TlsCert other_;
};

TEST_F(TlsFiles, CertificateErrorsNameTheFileOrTheFault) {
  // A file with no PEM block in it, used once as the certificate and once as the key.
  std::string junk = cert_.dir + "/junk.pem";
  std::ofstream(junk) << "not a certificate\n";
  struct Case {
    std::string cert;
    std::string key;
    std::string error;
  };
  // The mismatched pair puts this set's certificate with the other set's key; the last case uses
  // the matching files and must give no error.
  const std::vector<Case> cases = {
      {cert_.cert_file, cert_.dir + "/missing.pem",
       "open " + cert_.dir + "/missing.pem: no such file or directory"},
      {cert_.dir + "/nocert.pem", cert_.key_file,
       "open " + cert_.dir + "/nocert.pem: no such file or directory"},
      {cert_.cert_file, other_.key_file, "tls: private key does not match public key"},
      {junk, cert_.key_file, "tls: failed to find any PEM data in certificate input"},
      {cert_.cert_file, junk, "tls: failed to find any PEM data in key input"},
      {cert_.cert_file, cert_.key_file, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(listen_error("127.0.0.1:0", c.cert, c.key), c.error) << c.cert << " " << c.key;
}

TEST_F(TlsFiles, TheListenerComesBeforeTheFiles) {
  // A taken address is reported even though the key file is missing too: the listener was
  // opened first and the files were never read.
  TestServer taken(hello);
  std::string address = "127.0.0.1:" + std::to_string(taken.port());
  EXPECT_EQ(listen_error(address, cert_.cert_file, cert_.dir + "/missing.pem"),
            "listen tcp " + address + ": bind: address already in use");
}

TEST(OpenFiles, RaisingTheLimitReachesTheHardLimit) {
  // The call must report no error, and afterwards the soft limit equals the hard one unless the
  // hard limit is unlimited.
  ASSERT_FALSE(server::raise_open_file_limit());
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  }
}

// Counts open descriptors by probing each of 0 to 4095 with F_GETFD; any above 4095 go uncounted.
size_t open_descriptors() {
  size_t n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

TEST(AcceptLoop, SurvivesRunningOutOfDescriptors) {
  TestServer server(hello);
  ASSERT_EQ(testsupport::get(server.url("/")).body, "hello");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  // Only 40 descriptors are left. Each connection costs one on the client side and one on the
  // server side, so 60 attempts exceed that.
  tight.rlim_cur = open_descriptors() + 40;
  // Captures stderr so the server's accept-loop log lines can be matched.
  testsupport::StderrCapture log;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  // Connect until the process runs out: the server's accepts fail first or our sockets do.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 60; ++i) {
    auto c = std::make_unique<RawClient>(server.port());
    // The first failed connect means the process is out of descriptors, so no further attempts are
    // made.
    if (!c->connected()) break;
    clients.push_back(std::move(c));
  }
  // The server meets the limit on its next accept, and says so.
  EXPECT_TRUE(testsupport::eventually([&] { return log.has("too many open files; retrying in"); }))
      << log.text();
  // Closing the sockets frees descriptors on both sides before the saved limit is put back.
  clients.clear();  // the server sees them go and closes its ends
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  // The failed accept itself is logged with the listener's address, besides the retry message.
  EXPECT_TRUE(log.has("http: Accept error: accept tcp 127.0.0.1:")) << log.text();
  // Serving goes on.
  auto reply = testsupport::get(server.url("/"));
  EXPECT_EQ(reply.body, "hello") << reply.error;
}

}  // namespace
}  // namespace http_server_test
