// What an operator points tools at, through the real binary: the admin listener (health,
// readiness, metrics read by a Prometheus parser), the access log, the redirect listener and
// the start-up line.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/eventually.h"
#include "support/site.h"

namespace ts = testsupport;
using namespace std::chrono_literals;

namespace {

// Runs a Python program on text (its standard input) and gives what it prints.
std::string python(const std::string& program, const std::string& input) {
  std::string dir = std::filesystem::temp_directory_path() / ("ops-py-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/p.py") << program;
  std::ofstream(dir + "/in.txt") << input;
  std::string cmd = "/usr/bin/python3 " + dir + "/p.py < " + dir + "/in.txt 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  std::filesystem::remove_all(dir);
  return out;
}

// The samples of a /metrics page as the Prometheus client library parses them, one per line:
// "name{label=value,...} value", labels sorted.
std::map<std::string, double> parse_metrics(const std::string& text) {
  const std::string program =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for family in text_string_to_metric_families(sys.stdin.read()):\n"
      "    for s in family.samples:\n"
      "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
      "        print(s.name + '{' + labels + '}', repr(float(s.value)))\n";
  std::map<std::string, double> samples;
  std::istringstream lines(python(program, text));
  for (std::string line; std::getline(lines, line);) {
    // Anything but "sample value" is the parser's complaint (or Python's, when Debian's
    // python3-prometheus-client is not installed): shown as it is.
    size_t sp = line.rfind(' ');
    char* end = nullptr;
    double value = sp == std::string::npos ? 0 : std::strtod(line.c_str() + sp + 1, &end);
    if (sp == std::string::npos || end == line.c_str() + sp + 1 || *end != '\0') {
      ADD_FAILURE() << "parser: " << line;
      continue;
    }
    samples[line.substr(0, sp)] = value;
  }
  return samples;
}

TEST(Operations, AdminListenerAnswersHealthReadinessAndMetrics) {
  uint16_t admin_port = ts::free_port();
  std::string admin = "http://127.0.0.1:" + std::to_string(admin_port);
  ts::Site site({}, {"-adminaddr=127.0.0.1:" + std::to_string(admin_port)});

  EXPECT_EQ(ts::get(admin + "/healthz").status, 200);
  auto ready = ts::get(admin + "/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  // Nothing of it on the public listener, nothing else on the admin one.
  EXPECT_EQ(ts::get(site.url("/metrics")).status, 404);
  EXPECT_EQ(ts::get(admin + "/").status, 404);

  auto before = parse_metrics(ts::get(admin + "/metrics").body);
  // A known mix of requests.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(ts::get(site.url("/login")).status, 200);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ts::get(site.url("/nothing-here")).status, 404);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(ts::get(site.url("/account")).status, 303);
  ASSERT_EQ(ts::get(site.url("/static/css/site.css")).status, 200);
  // Every route of the table is a label of its own, the ones added later too.
  ASSERT_EQ(ts::get(site.url("/account/two-factor")).status, 303);
  ASSERT_EQ(ts::get(site.url("/login/second-factor")).status, 303);

  auto page = ts::get(admin + "/metrics");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.headers.value("Content-Type").find("text/plain"), std::string::npos);
  auto m = parse_metrics(page.body);
  ASSERT_FALSE(m.empty()) << page.body;
  EXPECT_EQ(m["members_http_requests_total{code=200,route=/login}"], 7);
  EXPECT_EQ(m["members_http_requests_total{code=404,route=other}"] -
                before["members_http_requests_total{code=404,route=other}"], 3);
  EXPECT_EQ(m["members_http_requests_total{code=303,route=/account}"], 2);
  EXPECT_EQ(m["members_http_requests_total{code=200,route=/static/}"], 1);
  EXPECT_EQ(m["members_http_requests_total{code=303,route=/account/two-factor}"], 1);
  EXPECT_EQ(m["members_http_requests_total{code=303,route=/login/second-factor}"], 1);
  EXPECT_EQ(m["members_http_request_duration_seconds_count{route=/login}"], 7);
  EXPECT_EQ(m["members_http_request_duration_seconds_bucket{le=+Inf,route=/login}"], 7);
  EXPECT_GT(m["members_http_request_duration_seconds_sum{route=/login}"], 0);
  EXPECT_GT(m["members_http_response_bytes_total{route=/login}"], 7 * 100);
  EXPECT_EQ(m["members_http_response_bytes_total{route=/static/}"],
            static_cast<double>(std::filesystem::file_size(ts::source_dir() + "/static/css/site.css")));
  EXPECT_TRUE(m.count("members_http_open_connections{protocol=http1}"));
  EXPECT_TRUE(m.count("members_db_pool_connections{state=open}"));
  EXPECT_TRUE(m.count("members_db_pool_waiting{}"));
  EXPECT_TRUE(m.count("members_db_pool_wait_seconds_total{}"));
  EXPECT_TRUE(m.count("members_hash_pool_queued{}"));
  EXPECT_EQ(m["members_build_info{version=" MEMBERS_VERSION "}"], 1);
  EXPECT_GT(m["process_resident_memory_bytes{}"], 1e6);
  double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_NEAR(m["process_start_time_seconds{}"], now, 120);
  // The mail sender runs (development: mail goes to the log) and has not failed.
  EXPECT_EQ(m["members_outbox_sender_up{}"], 1);
  EXPECT_EQ(m["members_outbox_sender_restarts_total{}"], 0);
  EXPECT_TRUE(m.count("members_outbox_mails_total{outcome=sent}"));
  // The outbox's depth: two mails held back for later, the older queued ten minutes ago.
  EXPECT_EQ(m["members_outbox_pending{}"], 0);
  site.sql("INSERT INTO outbox (recipient, kind, subject, body, created_at, next_attempt_at) VALUES "
           "('a@example.com', 'test', 's', 'b', now() - interval '10 minutes', now() + interval '1 hour'), "
           "('b@example.com', 'test', 's', 'b', now() - interval '1 minute', now() + interval '1 hour')");
  auto queued = parse_metrics(ts::get(admin + "/metrics").body);
  EXPECT_EQ(queued["members_outbox_pending{}"], 2);
  EXPECT_NEAR(queued["members_outbox_oldest_pending_seconds{}"], 600, 60);

  // Calls to the payment service and webhook deliveries.
  ts::Visitor member(site);
  ASSERT_EQ(member.register_account("counted", "amber-lantern-42", "counted@example.com").status, 303);
  ASSERT_EQ(member.sign_in("counted", "amber-lantern-42").status, 303);
  ASSERT_EQ(member.get("/subscribe").status, 200);
  site.stripe().fail_next(5, 500, "down for a moment");
  ASSERT_EQ(member.get("/managebilling").status, 503);  // the account page, saying so
  ASSERT_EQ(ts::post_form(site.url("/webhook"), "{}").status, 400);
  m = parse_metrics(ts::get(admin + "/metrics").body);
  EXPECT_EQ(m["members_payment_calls_total{operation=create_customer,outcome=ok}"], 1);
  EXPECT_EQ(m["members_payment_calls_total{operation=create_customer_session,outcome=ok}"], 1);
  EXPECT_EQ(m["members_payment_calls_total{operation=create_portal_session,outcome=error}"], 1);
  EXPECT_EQ(m["members_payment_calls_total{operation=get_subscription,outcome=ok}"], 0);
  EXPECT_GT(m["members_payment_call_seconds_total{operation=create_customer,outcome=ok}"], 0);
  EXPECT_EQ(m["members_webhook_events_total{outcome=rejected,type=other}"], 1);
  EXPECT_EQ(m["members_webhook_events_total{outcome=ok,type=checkout.session.completed}"], 0);

  // Readiness follows the database: a missing migration, then no database at all.
  site.sql("DELETE FROM schema_migrations WHERE version = (SELECT max(version) FROM schema_migrations)");
  auto behind = ts::get(admin + "/readyz");
  EXPECT_EQ(behind.status, 503);
  EXPECT_NE(behind.body.find("run members -migrate"), std::string::npos) << behind.body;
  ASSERT_FALSE(site.db().stop());
  auto down = ts::get(admin + "/readyz");
  EXPECT_EQ(down.status, 503);
  EXPECT_NE(down.body.find("the database does not answer"), std::string::npos) << down.body;
  EXPECT_EQ(down.body.find(std::to_string(site.db().port())), std::string::npos) << "no database address: " << down.body;
  EXPECT_EQ(down.body.find("127.0.0.1"), std::string::npos) << down.body;
  EXPECT_TRUE(site.server().wait_for_log("Not ready: the database does not answer"));
  EXPECT_EQ(ts::get(admin + "/healthz").status, 200);
}

// Off loopback the admin listener needs ADMIN_TOKEN: without it the server does not start and
// says why. With a token, everything but /healthz asks for it as a bearer token.
TEST(Operations, AdminListenerOffLoopbackNeedsAToken) {
  const std::map<std::string, std::string> env = {
      {"SESSION_KEY", "0123456789abcdef"},
      {"STRIPE_WEBHOOK_SECRET", "whsec_ops"},
      {"DATABASE_URL", "postgres://nobody:secret@127.0.0.1:1/none?sslmode=disable"}};
  std::string port = std::to_string(ts::free_port());
  for (std::string addr : {"0.0.0.0:" + port, ":" + port, "[::]:" + port, "10.1.2.3:" + port, "127.0.0.1.nip.io:" + port}) {
    auto refused = ts::run_to_exit({"-adminaddr=" + addr}, env);
    EXPECT_EQ(refused.status, 1) << addr;
    EXPECT_NE(refused.err.find("-adminaddr " + addr + " is not a loopback address: set ADMIN_TOKEN"), std::string::npos)
        << addr << ": " << refused.err;
  }

  const std::string token = "an-admin-token-of-some-length";
  uint16_t admin_port = ts::free_port();
  std::string admin = "http://127.0.0.1:" + std::to_string(admin_port);
  // Served on loopback here (a wildcard port can collide with the client ports of tests running
  // beside this one); a token that is set is asked for on any address.
  ts::Site site({{"ADMIN_TOKEN", token}}, {"-adminaddr=127.0.0.1:" + std::to_string(admin_port)});
  struct Case {
    std::string path;
    std::string authorization;
    long status;
  } cases[] = {
      {"/healthz", "", 200},
      {"/metrics", "", 401},
      {"/readyz", "", 401},
      {"/nothing", "", 401},
      {"/metrics", "Bearer wrong-token-of-the-same-size", 401},
      {"/metrics", "Bearer " + token + "x", 401},
      {"/metrics", "Basic " + token, 401},
      {"/metrics", "Bearer " + token, 200},
      {"/metrics", "bearer " + token, 200},
      {"/readyz", "Bearer " + token, 200},
      {"/nothing", "Bearer " + token, 404},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    auto r = ts::get(admin + c.path, headers);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.authorization;
    if (c.status == 401) {
      EXPECT_EQ(r.headers.value("WWW-Authenticate"), "Bearer") << c.path;
    }
  }
}

TEST(Operations, MetricsScrapedWhileThousandsOfConnectionsAreOpen) {
  constexpr int kConnections = 5000;
  uint16_t admin_port = ts::free_port();
  std::string admin = "http://127.0.0.1:" + std::to_string(admin_port);
  ts::Site site({}, {"-adminaddr=127.0.0.1:" + std::to_string(admin_port)});
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << "socket " << i;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(site.server().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    fds.push_back(fd);
  }
  double open = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto page = ts::get(admin + "/metrics");
    ASSERT_EQ(page.status, 200) << page.error;
    open = parse_metrics(page.body)["members_http_open_connections{protocol=http1}"];
    if (open >= kConnections) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(open, kConnections);
  EXPECT_LE(open, kConnections + 5);
  for (int fd : fds) ::close(fd);
  deadline = std::chrono::steady_clock::now() + 20s;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    open = parse_metrics(ts::get(admin + "/metrics").body)["members_http_open_connections{protocol=http1}"];
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(open, 0);
  EXPECT_EQ(ts::get(site.url("/")).status, 200);
}

TEST(Operations, AccessLogHasOneLinePerRequestAndNoSecrets) {
  std::string dir = std::filesystem::temp_directory_path() / ("ops-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string file = dir + "/access.log";
  ts::Site site({}, {"-accesslog=" + file});
  ts::Visitor member(site);
  ASSERT_EQ(member.register_account("logged", "amber-lantern-42", "logged@example.com").status, 303);
  ASSERT_EQ(member.sign_in("logged", "amber-lantern-42").status, 303);
  ASSERT_EQ(member.get("/account?token=sekrit-query-value").status, 200);
  ASSERT_EQ(ts::get(site.url("/login?reset=another-secret")).status, 200);
  ASSERT_EQ(ts::get(site.url("/a%0Ab%20c")).status, 404);

  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  for (const std::string& secret : std::vector<std::string>{"sekrit", "another-secret", "token", "amber-lantern-42", "id=", member.cookie()})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  EXPECT_NE(lines[0].find("\"POST /register HTTP/1.1\" 303 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" visitor"), std::string::npos) << lines[0];
  EXPECT_NE(lines[2].find("\"GET /account HTTP/1.1\" 200 "), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(" member"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(" 127.0.0.1:"), std::string::npos) << lines[2];
  EXPECT_NE(lines[4].find("\"GET /a%0Ab%20c HTTP/1.1\" 404 "), std::string::npos) << lines[4];
  std::filesystem::remove_all(dir);
}

// Log rotation that renames the file (logrotate without copytruncate): after SIGHUP the lines go
// to a new file under the configured name, and none is lost or split between the two.
TEST(Operations, AccessLogIsReopenedOnHangUp) {
  std::string dir = std::filesystem::temp_directory_path() / ("ops-rotate-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string file = dir + "/access.log";
  ts::Site site({}, {"-accesslog=" + file});
  auto lines_of = [](const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  ASSERT_EQ(ts::get(site.url("/?before")).status, 200);
  std::filesystem::rename(file, file + ".1");
  ASSERT_EQ(ts::get(site.url("/login")).status, 200);  // still the renamed file, still open
  ASSERT_EQ(::kill(site.server().pid(), SIGHUP), 0);
  ASSERT_TRUE(site.server().wait_for_log("Reopened the access log " + file));
  ASSERT_EQ(ts::get(site.url("/register")).status, 200);

  auto rotated = lines_of(file + ".1");
  ASSERT_EQ(rotated.size(), 2u);
  EXPECT_NE(rotated[0].find("\"GET / HTTP/1.1\" 200 "), std::string::npos) << rotated[0];
  EXPECT_NE(rotated[1].find("\"GET /login HTTP/1.1\" 200 "), std::string::npos) << rotated[1];
  auto fresh = lines_of(file);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find("\"GET /register HTTP/1.1\" 200 "), std::string::npos) << fresh[0];
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);

  // A file that cannot be made keeps the old one in use.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  ASSERT_EQ(::kill(site.server().pid(), SIGHUP), 0);
  ASSERT_TRUE(site.server().wait_for_log("Reopening the access log: open " + file));
  ASSERT_EQ(ts::get(site.url("/forgot")).status, 200);
  EXPECT_TRUE(site.server().running());
  std::filesystem::remove_all(dir);
}

TEST(Operations, RedirectListenerSendsEveryRequestToHttps) {
  struct Case {
    std::string baseurl, path, location;
  };
  uint16_t redirect_port = ts::free_port();
  for (const Case& c : {Case{"https://members.example.com", "/login?next=%2Faccount", "https://members.example.com/login?next=%2Faccount"},
                        Case{"https://members.example.com:8443/", "/static/a%20b.css", "https://members.example.com:8443/static/a%20b.css"},
                        Case{"http://localhost:8080", "/", "https://localhost:8080/"}}) {
    SCOPED_TRACE(c.baseurl);
    ts::Site site({}, {"-baseurl=" + c.baseurl, "-redirectaddr=127.0.0.1:" + std::to_string(redirect_port)});
    std::string base = "http://127.0.0.1:" + std::to_string(redirect_port);
    // The redirect listener opens just after the main one the site waited for.
    ASSERT_TRUE(ts::eventually([&] { return ts::get(base + "/").status != 0; }, std::chrono::seconds(10)));
    for (const std::string method : {"GET", "POST", "HEAD"}) {
      ts::HttpRequest req;
      req.method = method;
      req.url = base + c.path;
      auto r = ts::fetch(req);
      EXPECT_EQ(r.status, 308) << method << " " << r.error;
      EXPECT_EQ(r.headers.value("Location"), c.location) << method;
      EXPECT_EQ(r.headers.value("Set-Cookie"), "");
    }
  }
}

TEST(Operations, WithoutAPaymentKeyNothingGoesToThePaymentService) {
  ts::Site site(std::map<std::string, std::string>{{"STRIPE_SECRET_KEY", ""}});
  ts::Visitor member(site);
  ASSERT_EQ(member.register_account("unpaid", "amber-lantern-42", "unpaid@example.com").status, 303);
  ASSERT_EQ(member.sign_in("unpaid", "amber-lantern-42").status, 303);
  EXPECT_EQ(site.sql("SELECT count(*) FROM accounts WHERE username = 'unpaid' AND coalesce(stripe_id, '') = ''"), "1\n");

  auto subscribe = member.get("/subscribe");
  EXPECT_EQ(subscribe.status, 200);
  EXPECT_NE(subscribe.body.find("Payments are not set up on this site."), std::string::npos);
  EXPECT_EQ(subscribe.body.find("stripe-pricing-table"), std::string::npos);
  EXPECT_EQ(subscribe.body.find("We could not reach our payment provider"), std::string::npos);

  auto billing = member.get("/managebilling");
  EXPECT_EQ(billing.status, 303);
  EXPECT_EQ(billing.headers.value("Location"), "/account");
  EXPECT_EQ(member.get("/account").status, 200);

  EXPECT_EQ(site.stripe().connection_count(), 0u);
  EXPECT_TRUE(site.stripe().requests().empty());
  EXPECT_EQ(site.server().count_lines("Payments are off: STRIPE_SECRET_KEY is empty, so no call goes to the payment service"), 1u)
      << site.server().log();
}

TEST(Operations, StartUpSaysWhereToOpenTheSite) {
  ts::Site site;
  EXPECT_TRUE(site.server().wait_for_log("Listening on http://127.0.0.1:" + std::to_string(site.server().port())))
      << site.server().log();
}

}  // namespace
