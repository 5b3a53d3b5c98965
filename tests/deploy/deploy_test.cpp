// Deployment: what `cmake --install` puts where, the server serving from the installed folder,
// the systemd unit as systemd itself reads it, and the example settings file naming every
// setting the server reads.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/files.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace ts = testsupport;
namespace fs = std::filesystem;
using testsupport::read_file;

namespace {

// status stays -1 when popen fails or the command did not exit normally.
struct Outcome {
  int status = -1;
  std::string out;  // standard output and error together
};

// Runs a shell command line; every path in it is quoted by the caller.
Outcome run(const std::string& command) {
  Outcome r;
  // Appending 2>&1 sends standard error into the same pipe, so out holds both streams in the order
  // written.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // Reads in 4096-byte chunks until fread returns 0, at end of output or on error.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = ::pclose(p);
  // WEXITSTATUS is read only for a normal exit; a command ended by a signal leaves -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Wraps s in single quotes and turns each embedded quote into '\'' (close, escaped quote, reopen);
// for example it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// command -v exits 0 only when the shell finds the program; the name is passed unquoted, so
// callers give a plain program name.
bool on_path(const std::string& program) { return run("command -v " + program).status == 0; }

class Deploy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the XXXXXX in place, hence the writable pattern.data(); one install serves
    // the whole suite.
    std::string pattern = (fs::temp_directory_path() / "members-install-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Stays null if mkdtemp fails, and SetUp then fails every test instead of using a missing
    // folder.
    prefix_ = new std::string(pattern);
    Outcome r = run("cmake --install " + shell_quoted(MEMBERS_BINARY_DIR) + " --prefix " + shell_quoted(*prefix_));
    ASSERT_EQ(r.status, 0) << r.out;
  }
  static void TearDownTestSuite() {
    if (prefix_) {
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing during teardown.
      fs::remove_all(*prefix_, ec);
    }
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(prefix_, nullptr); }

  // The installed data folder; unit() is the systemd unit inside it.
  static fs::path share() { return fs::path(*prefix_) / "share/members"; }
  static fs::path unit() { return share() / "members.service"; }

  static std::string* prefix_;
};
std::string* Deploy::prefix_ = nullptr;

TEST_F(Deploy, InstallPutsTheServerInBinAndItsFilesInShare) {
  const fs::path bin = fs::path(*prefix_) / "bin/members";
  ASSERT_TRUE(fs::exists(bin));
  EXPECT_EQ(::access(bin.c_str(), X_OK), 0);
  for (const char* file : {"ui/base.html", "ui/index.html", "static/css/site.css", "favicon.ico",
                           "members.service", "members.env.example", "LICENSE",
                           "data/common-passwords.txt", "data/common-passwords.NOTICE"}) {
    EXPECT_TRUE(fs::is_regular_file(share() / file)) << file;
  }
  // The installed icon must be byte-for-byte the one in the source tree.
  EXPECT_EQ(read_file(share() / "favicon.ico"), read_file(ts::source_dir() + "/favicon.ico"));
  EXPECT_NE(read_file(share() / "data/common-passwords.NOTICE").find("Mozilla Public License"), std::string::npos);

  Outcome version = run(shell_quoted(bin.string()) + " -version");
  EXPECT_EQ(version.status, 0) << version.out;
  // The -version output must be exactly the program name, the build's version and a newline.
  EXPECT_EQ(version.out, "members " MEMBERS_VERSION "\n");
}

TEST_F(Deploy, TheServerServesFromTheInstalledFolder) {
  ts::ServerConfig config;
  // Runs from the installed share folder, so every page and file below must be found relative to
  // the installed layout.
  config.working_dir = share().string();
  config.env = {{"SESSION_KEY", "0123456789abcdef"}};
  ts::ServerProcess server(config);
  ASSERT_TRUE(server.running()) << server.log();
  for (const char* path : {"/", "/login", "/static/css/site.css", "/favicon.ico"}) {
    ts::HttpReply reply = ts::get(server.url(path));
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.error << "\n" << server.log();
  }
}

TEST_F(Deploy, TheUnitNamesTheInstallationAndTheServiceSettings) {
  // Comments, section headers and blank lines are skipped; each other line splits at its first '='
  // into key and value.
  std::multimap<std::string, std::string> settings;
  std::istringstream in(read_file(unit()));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    size_t eq = line.find('=');
    if (eq != std::string::npos) settings.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  auto value = [&](const std::string& key) {
    auto it = settings.find(key);
    // A missing key reads as "(absent)", so the failure message names the key instead of showing
    // an empty value.
    return it == settings.end() ? std::string("(absent)") : it->second;
  };
  const std::map<std::string, std::string> expected = {
      {"WorkingDirectory", share().string()},
      {"ExecStart", *prefix_ + "/bin/members -production $MEMBERS_FLAGS"},
      {"ExecReload", "/bin/kill -HUP $MAINPID"},
      {"EnvironmentFile", "/etc/members/members.env"},
      {"User", "members"},
      {"AmbientCapabilities", "CAP_NET_BIND_SERVICE"},
      {"CapabilityBoundingSet", "CAP_NET_BIND_SERVICE"},
      {"Restart", "on-failure"},
      {"KillSignal", "SIGTERM"},
      {"StandardOutput", "journal"},
      {"StandardError", "journal"},
      {"ProtectSystem", "strict"},
      {"NoNewPrivileges", "yes"},
      {"PrivateTmp", "yes"},
      {"ProtectHome", "yes"},
  };
  for (const auto& [key, want] : expected) EXPECT_EQ(value(key), want) << key;
  // The stop timeout is above the server's 30 s shutdown bound.
  std::string stop = value("TimeoutStopSec");
  ASSERT_FALSE(stop.empty());
  // atoi stops at the first non-digit, so "45s" gives 45; "(absent)" gives 0 and fails.
  EXPECT_GT(std::atoi(stop.c_str()), 30) << stop;
  // The first non-digit must be the 's': "45s" gives 2 and 2, plain "45" gives npos and npos,
  // while "1m30s" gives 1 against 4 and fails.
  EXPECT_EQ(stop.find_first_not_of("0123456789"), stop.find('s')) << "seconds expected: " << stop;
}

TEST_F(Deploy, SystemdAcceptsTheUnit) {
  // Skips rather than fails where the tool is not installed.
  if (!on_path("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  // verify exits 0 on unknown keys too, only warning: any output is a fault.
  Outcome verify = run("systemd-analyze verify " + shell_quoted(unit().string()));
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(verify.out, "");
  // The sandboxing keeps the exposure systemd computes at 2.0 or less (of 10).
  Outcome security = run("systemd-analyze security --offline=true --threshold=20 " + shell_quoted(unit().string()));
  // Exit status 0 is required from the security check at the given threshold.
  EXPECT_EQ(security.status, 0) << security.out;
}

TEST_F(Deploy, TheExampleSettingsNameEverySetting) {
  const std::string example = read_file(share() / "members.env.example");
  // Settings lines: "NAME=value", or "#NAME=value" for an optional one shown with its default.
  std::set<std::string> listed;
  std::map<std::string, bool> commented;
  const std::regex setting(R"(^#?([A-Z][A-Z0-9_]*)=.*$)");
  std::istringstream in(example);
  std::string previous;
  // previous is updated by the loop's increment, so inside the body it holds the line just before
  // the current one.
  for (std::string line; std::getline(in, line); previous = line) {
    std::smatch m;
    // The optional '#' lets commented defaults count; "#SMTP_URL=x" yields SMTP_URL, while prose
    // comments such as "# text" do not match.
    if (!std::regex_match(line, m, setting)) continue;
    listed.insert(m[1]);
    // Each one is explained by the comment just above it.
    EXPECT_TRUE(!previous.empty() && previous[0] == '#') << m[1] << " has no comment above it";
  }

  // The fixed list is extended with every name found in the sources below.
  std::set<std::string> needed = {"SESSION_KEY",      "DATABASE_URL",    "STRIPE_SECRET_KEY", "STRIPE_WEBHOOK_SECRET",
                                  "STRIPE_API_BASE",  "SMTP_URL",        "MAIL_FROM",         "SESSION_LIFETIME",
                                  "THROTTLE_WINDOW",  "TRUSTED_PROXIES", "DB_MAX_CONNECTIONS", "DB_PREPARED",
                                  "MEMBERS_FLAGS"};
  // And whatever the server's sources read from the environment (libpq's own PG* aside).
  const std::regex read(R"re(\b(?:getenv|env|env_[a-z_]+)\("([A-Z][A-Z0-9_]*)")re");
  // Every regular file under src is scanned; a call text like getenv("SMTP_URL") yields SMTP_URL.
  for (const auto& e : fs::recursive_directory_iterator(ts::source_dir() + "/src")) {
    if (!e.is_regular_file()) continue;
    const std::string text = read_file(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), read), end; it != end; ++it) {
      const std::string name = (*it)[1];
      // rfind with position 0 tests for a prefix, so names starting with PG are left out.
      if (name.rfind("PG", 0) != 0) needed.insert(name);
    }
  }
  // Every needed name must appear as a setting line in the example.
  for (const std::string& name : needed) EXPECT_TRUE(listed.count(name)) << name << " is missing from the example";
}

}  // namespace
