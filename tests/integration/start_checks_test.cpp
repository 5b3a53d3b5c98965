// What the server needs in its working folder before it serves, through the real binary: the
// page files always, the list of common passwords in production. Without them it does not start
// and says what is missing and where.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/server_process.h"
#include "support/tls_cert.h"

namespace ts = testsupport;
namespace fs = std::filesystem;

namespace {

// A fresh folder holding the named parts of the project folder (of "ui", "static", "data").
fs::path folder_with(const std::string& name, std::initializer_list<const char*> parts) {
  fs::path dir = fs::temp_directory_path() / ("members-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* part : parts) fs::copy(ts::source_dir() + "/" + part, dir / part, fs::copy_options::recursive);
  return dir;
}

ts::ServerConfig config_in(const fs::path& dir, bool production, const ts::TlsCert& cert) {
  ts::ServerConfig config;
  if (production) {
    config.args = {"-production", "-prodaddr=127.0.0.1:" + std::to_string(ts::free_port()),
                   "-certfile=" + cert.cert_file, "-keyfile=" + cert.key_file};
  }
  config.env = {{"SESSION_KEY", "0123456789abcdef"}, {"STRIPE_WEBHOOK_SECRET", "whsec_test"},
                {"DATABASE_URL", "postgres://nobody@127.0.0.1:1/none?sslmode=disable"}};
  config.working_dir = dir.string();
  config.wait_ready = false;
  return config;
}

TEST(StartChecks, WhatTheWorkingFolderMustHold) {
  auto cert = ts::make_tls_cert();
  ASSERT_TRUE(cert.ok()) << cert.error;
  struct Case {
    std::string name;
    std::initializer_list<const char*> parts;
    bool production;
    bool starts;
    std::string log;  // a line of the log, with the folder in place of DIR
  };
  const Case cases[] = {
      {"no-ui", {"static", "data"}, false, false,
       "No page files in DIR/ui (ui/base.html is missing): start the server in the folder that holds ui/ and static/"},
      {"no-ui-production", {"static", "data"}, true, false, "No page files in DIR/ui"},
      {"no-list-production", {"ui", "static"}, true, false,
       "The list of common passwords could not be read: "},
      {"no-list", {"ui", "static"}, false, true, "The list of common passwords could not be read, so none is refused"},
      {"complete-production", {"ui", "static", "data"}, true, true, "Listening on https://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = folder_with(c.name, c.parts);
    ts::ServerProcess server(config_in(dir, c.production, cert));
    std::string expected = c.log;
    if (size_t at = expected.find("DIR"); at != std::string::npos) expected.replace(at, 3, dir.string());
    EXPECT_TRUE(server.wait_for_log(expected, std::chrono::seconds(20))) << server.log();
    if (c.starts) {
      EXPECT_TRUE(server.wait_for_log("Listening on ", std::chrono::seconds(20))) << server.log();
      EXPECT_TRUE(server.running());
    } else {
      auto status = server.wait_exit(std::chrono::seconds(20));
      ASSERT_TRUE(status.has_value()) << server.log();
      EXPECT_NE(*status, 0);
      EXPECT_EQ(server.log().find("Listening on "), std::string::npos) << server.log();
    }
    server.kill_now();
    fs::remove_all(dir);
  }
}

}  // namespace

namespace {

// SITE_NAME must be a name a page title and a mail subject can show; a mail template that cannot
// be used is said at start-up, and the server starts all the same (its mails use the built-in text).
TEST(StartChecks, TheSiteNameAndTheMailTemplates) {
  auto cert = ts::make_tls_cert();
  ASSERT_TRUE(cert.ok()) << cert.error;
  struct Case {
    std::string name;
    std::string site_name;
    bool starts;
    std::string log;
  };
  const Case cases[] = {
      {"site-name-long", std::string(61, 'x'), false,
       "Setting SITE_NAME cannot be the site's name: it is longer than 60 characters"},
      {"site-name-line", "Two\r\nLines", false,
       "Setting SITE_NAME cannot be the site's name: it holds a control character"},
      {"site-name-blank", "   ", false, "Setting SITE_NAME cannot be the site's name: it holds only spaces"},
      {"mail-template-broken", "Club", true,
       "Mail template not usable, its mails go out with the built-in text: parse ui/mail/trial_ends.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = folder_with(c.name, {"ui", "static", "data"});
    {
      std::ofstream broken(dir / "ui" / "mail" / "trial_ends.txt", std::ios::trunc);
      broken << "Subject: {{#Date}}\n\nHello\n";
    }
    ts::ServerConfig config = config_in(dir, false, cert);
    config.env["SITE_NAME"] = c.site_name;
    ts::ServerProcess server(config);
    EXPECT_TRUE(server.wait_for_log(c.log, std::chrono::seconds(20))) << server.log();
    if (c.starts) {
      EXPECT_TRUE(server.wait_for_log("Listening on ", std::chrono::seconds(20))) << server.log();
      EXPECT_TRUE(server.running());
    } else {
      auto status = server.wait_exit(std::chrono::seconds(20));
      ASSERT_TRUE(status.has_value()) << server.log();
      EXPECT_NE(*status, 0);
    }
    server.kill_now();
    fs::remove_all(dir);
  }
}

}  // namespace
