// Several server processes on one database, as behind a load balancer: a sign-in made through
// one holds on the other, a checkout delivered to both at once is recorded once, a rolling
// restart of both loses no request, and the site works through a transaction-pooling PgBouncer.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/eventually.h"
#include "support/site.h"

// Runs extra server processes against the site's one database and checks that they act as one
// site. signature and deliver sign and post payment-service events, and server_config gives each
// extra process the same keys, payment service and database as the site, which is what lets a
// cookie or an event made through one process be accepted by another. The restart test starts each
// replacement with -reuseport on the same address and waits until it listens before stopping the
// old process, while client threads count every non-200 answer. PgBouncer writes its configuration
// into a temporary directory, spawns the pooler and removes both on destruction. The last test
// runs two servers through it with prepared statements turned off.
extern char** environ;

namespace ts = testsupport;
using namespace std::chrono_literals;

namespace {

// Builds the header value "t=<unix seconds>,v1=<hex>", an HMAC-SHA256 keyed with kWebhookSecret
// over "<seconds>.<body>", stamped with the current time on every call.
std::string signature(const std::string& body) {
  long long t = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  std::string signed_text = std::to_string(t) + "." + body;
  // SHA-256 gives 32 bytes, so len comes back as 32 and the hex string has 64 characters.
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), ts::kWebhookSecret, static_cast<int>(std::strlen(ts::kWebhookSecret)),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &len);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // Each byte becomes two lowercase digits, high half first: 0x3c gives "3c".
    hex += digits[mac[i] >> 4];
    hex += digits[mac[i] & 15];
  }
  return "t=" + std::to_string(t) + ",v1=" + hex;
}

// Each call signs the body again, so two concurrent deliveries of one event carry their own fresh
// timestamps.
ts::HttpReply deliver(const ts::ServerProcess& server, const std::string& body) {
  ts::HttpRequest req;
  req.method = "POST";
  req.url = server.url("/webhook");
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}, {"Stripe-Signature", signature(body)}};
  return ts::fetch(req);
}

// The settings of the site's server processes, on a given address.
ts::ServerConfig server_config(ts::Site& site, const std::string& addr, std::vector<std::string> more = {}) {
  ts::ServerConfig config;
  // The address comes first, then any extra flags such as -reuseport.
  config.args = {addr};
  config.args.insert(config.args.end(), more.begin(), more.end());
  config.env = {{"SESSION_KEY", ts::kSessionKey},
                {"STRIPE_SECRET_KEY", ts::kStripeKey},
                {"STRIPE_WEBHOOK_SECRET", ts::kWebhookSecret},
                {"STRIPE_API_BASE", site.stripe().url()},
                {"DATABASE_URL", site.db().url()},
                {"HASH_CONCURRENCY", "2"}};
  return config;
}

TEST(SeveralProcesses, ShareSignInsAndRecordACheckoutOnce) {
  ts::Site site;
  auto other = site.another_server();
  ts::Visitor here(site.server());
  ASSERT_EQ(here.register_account("twice", "amber-lantern-42", "twice@example.com").status, 303);
  ASSERT_EQ(here.sign_in("twice", "amber-lantern-42").status, 303);
  ts::Visitor there(*other);
  there.set_cookie(here.cookie());
  auto account = there.get("/account");
  EXPECT_EQ(account.status, 200);
  EXPECT_NE(account.body.find("twice"), std::string::npos);

  std::string customer = site.sql("SELECT stripe_id FROM accounts WHERE username = 'twice'");
  ASSERT_FALSE(customer.empty());
  // sql answers end with a newline (as in "1\n"), which would otherwise become part of the
  // customer id in the event body.
  customer.pop_back();
  site.stripe().set_subscription("sub_both", "active", customer);
  std::string body = R"({"id":"evt_both","object":"event","api_version":"2024-04-10","type":"checkout.session.completed",)"
                     R"("data":{"object":{"id":"cs_both","object":"checkout.session","customer":")" +
                     customer + R"(","subscription":"sub_both"}}})";
  // Each round sends the same event to both processes at the same moment; after five rounds only
  // one subscriptions row may exist.
  for (int round = 0; round < 5; ++round) {
    ts::HttpReply a, b;
    std::thread one([&] { a = deliver(site.server(), body); });
    std::thread two([&] { b = deliver(*other, body); });
    one.join();
    two.join();
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(b.status, 200) << b.body;
  }
  EXPECT_EQ(site.sql("SELECT count(*) FROM subscriptions WHERE stripe_subscription_id = 'sub_both'"), "1\n");

  // Signing out through one ends the sign-in on the other as well, once the database has told
  // it (member_cache_processes_test measures how soon).
  ASSERT_EQ(there.post("/logout", "").status, 303);
  ts::Visitor replay(site.server());
  replay.set_cookie(here.cookie());
  // The other process hears of the sign-out through the database, so the replay is polled for up
  // to a second instead of checked once.
  EXPECT_TRUE(ts::eventually([&] { return replay.get("/account").status == 303; }, 1s));
}

TEST(SeveralProcesses, RollingRestartOfBothLosesNoRequest) {
  // Ports are fixed up front so that every replacement can bind the same address as the process it
  // replaces.
  uint16_t port_a = ts::free_port(), port_b = ts::free_port();
  std::string addr_a = "-addr=127.0.0.1:" + std::to_string(port_a);
  std::string addr_b = "-addr=127.0.0.1:" + std::to_string(port_b);
  // -reuseport on both generations lets the new process listen while the old one still holds the
  // port.
  ts::Site site({}, {addr_a, "-reuseport"});
  auto b = std::make_unique<ts::ServerProcess>(server_config(site, addr_b, {"-reuseport"}));
  ts::Visitor member(site.server());
  ASSERT_EQ(member.register_account("rolling", "amber-lantern-42", "rolling@example.com").status, 303);
  ASSERT_EQ(member.sign_in("rolling", "amber-lantern-42").status, 303);

  std::atomic<bool> done{false};
  std::atomic<int> sent{0}, failed{0};
  std::string first_failure;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; !done; ++i) {
        // (i + c) % 2 alternates the port on every request and offsets the threads, so both
        // processes see traffic at once; every third request is /account, which needs the cookie.
        uint16_t port = (i + c) % 2 ? port_a : port_b;
        std::string path = i % 3 == 0 ? "/account" : "/login";
        auto r = ts::get("http://127.0.0.1:" + std::to_string(port) + path, {{"Cookie", member.cookie()}});
        ++sent;
        // Only the thread whose increment finds zero writes first_failure, so it keeps the first
        // failure only.
        if (r.status != 200 && failed++ == 0)
          first_failure = path + ": " + std::to_string(r.status) + " " + r.error;
      }
    });
  }
  // Waits until n more requests have been sent, so each restart happens while clients are active.
  auto wait_requests = [&](int n) {
    int before = sent;
    while (sent < before + n) std::this_thread::sleep_for(5ms);
  };
  std::vector<std::unique_ptr<ts::ServerProcess>> retired;
  std::unique_ptr<ts::ServerProcess> a_next;
  for (int round = 0; round < 2; ++round) {
    // a
    wait_requests(20);
    auto new_a = std::make_unique<ts::ServerProcess>(server_config(site, addr_a, {"-reuseport"}));
    ASSERT_TRUE(new_a->wait_for_log("Listening on", 20s)) << new_a->log();
    // In the first round the old a is the site's own process; later it is the replacement from the
    // round before.
    ts::ServerProcess& old_a = a_next ? *a_next : site.server();
    ASSERT_EQ(::kill(old_a.pid(), SIGTERM), 0);
    EXPECT_EQ(old_a.wait_exit(20s), 0);
    // Stopped processes are kept in retired until the test ends instead of being destroyed right
    // away; site.server() stays owned by site.
    if (a_next) retired.push_back(std::move(a_next));
    a_next = std::move(new_a);
    // b
    wait_requests(20);
    auto new_b = std::make_unique<ts::ServerProcess>(server_config(site, addr_b, {"-reuseport"}));
    ASSERT_TRUE(new_b->wait_for_log("Listening on", 20s)) << new_b->log();
    ASSERT_EQ(::kill(b->pid(), SIGTERM), 0);
    EXPECT_EQ(b->wait_exit(20s), 0);
    retired.push_back(std::move(b));
    b = std::move(new_b);
  }
  wait_requests(20);
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0) << "of " << sent.load() << "; first: " << first_failure;
  EXPECT_GT(sent.load(), 100);
}

// PgBouncer in transaction pooling mode in front of the test cluster, on a free port.
class PgBouncer {
 public:
  PgBouncer(int pg_port, const std::string& database) {
    port_ = ts::free_port();
    // Naming the directory by process id and port keeps concurrent runs apart.
    dir_ = std::filesystem::temp_directory_path() / ("pgbouncer-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(port_));
    // The directory is then opened to every user, so a pooler that switched to the postgres user
    // can still write its log there.
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0777);
    // With auth_type trust the postgres entry carries an empty password.
    std::ofstream(dir_ + "/users.txt") << "\"postgres\" \"\"\n";
    std::ofstream(dir_ + "/pgbouncer.ini")
        << "[databases]\n"
        << database << " = host=127.0.0.1 port=" << pg_port << " dbname=" << database << " user=postgres\n"
        << "[pgbouncer]\n"
        << "listen_addr = 127.0.0.1\nlisten_port = " << port_ << "\n"
        << "unix_socket_dir =\n"
        << "auth_type = trust\nauth_file = " << dir_ << "/users.txt\n"
        << "pool_mode = transaction\n"
        << "default_pool_size = 4\nmax_client_conn = 200\n"
        << "ignore_startup_parameters = extra_float_digits,options\n"
        << "logfile = " << dir_ << "/pgbouncer.log\n";
    std::vector<std::string> args = {"/usr/sbin/pgbouncer", "-q"};
    // Run as root, the pooler is told to switch to the postgres user with -u.
    if (::geteuid() == 0) {
      args.push_back("-u");
      args.push_back("postgres");
    }
    args.push_back(dir_ + "/pgbouncer.ini");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed spawn leaves pid_ at -1: started() is false and the destructor only removes the
    // directory.
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~PgBouncer() {
    // SIGTERM followed by waitpid reaps the pooler before its directory is deleted.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool started() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  std::string log() const {
    std::ifstream in(dir_ + "/pgbouncer.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  uint16_t port_ = 0;
  std::string dir_;
  pid_t pid_ = -1;
};

TEST(SeveralProcesses, MemberJourneyThroughATransactionPooler) {
  ts::Site site;
  PgBouncer bouncer(site.db().port(), site.db().database());
  ASSERT_TRUE(bouncer.started()) << "pgbouncer (Debian package pgbouncer) did not start: " << bouncer.log();
  std::string url = "postgres://postgres@127.0.0.1:" + std::to_string(bouncer.port()) + "/" +
                    site.db().database() + "?sslmode=disable";
  // Two processes through the pooler, with unnamed statements.
  ts::ServerConfig config = server_config(site, "-addr=127.0.0.1:" + std::to_string(ts::free_port()));
  // Both processes reach the database only through the pooler's port, so every statement passes
  // through transaction pooling.
  config.env["DATABASE_URL"] = url;
  config.env["DB_PREPARED"] = "off";
  ts::ServerProcess one(config);
  // The same environment is reused; only the listening address changes for the second process.
  config.args = {"-addr=127.0.0.1:" + std::to_string(ts::free_port())};
  ts::ServerProcess two(config);
  ASSERT_TRUE(one.wait_for_log("Listening on", 20s)) << one.log() << bouncer.log();

  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    std::string name = "pooled" + std::to_string(n);
    // Even n registers through one and odd n through two; across always uses the other process, so
    // each cookie is checked on the process that did not issue it.
    ts::Visitor v(n % 2 ? two : one);
    ASSERT_EQ(v.register_account(name, "amber-lantern-42", name + "@example.com").status, 303) << one.log();
    ASSERT_EQ(v.sign_in(name, "amber-lantern-42").status, 303);
    // Many statements on few server connections: each takes whichever is free.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(v.get("/account").status, 200) << one.log() << two.log();
    ts::Visitor across(n % 2 ? one : two);
    across.set_cookie(v.cookie());
    EXPECT_EQ(across.get("/account").status, 200);
    EXPECT_EQ(v.get("/subscribe").status, 200);
    EXPECT_EQ(v.post("/logout", "").status, 303);
    // After sign-out through one process the copied cookie on the other must already read as
    // signed out.
    EXPECT_EQ(across.get("/account").status, 303);
  }
  EXPECT_EQ(site.sql("SELECT count(*) FROM accounts WHERE username LIKE 'pooled%'"), "3\n");
  // Every card of the account page was read (their statements go together, pipelined).
  for (const ts::ServerProcess* p : {&one, &two}) {
    const std::string log = p->log();
    // Neither log may contain "prepared statement" or any of the four card messages below.
    EXPECT_EQ(log.find("prepared statement"), std::string::npos) << log;
    for (const char* card : {"Reading the second factors", "Listing the passkeys", "Listing the sign-ins",
                             "Reading the recent activity"})
      EXPECT_EQ(log.find(card), std::string::npos) << log;
  }
}

}  // namespace
