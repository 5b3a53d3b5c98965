// The mail templates and the site's name, through the real server and a real SMTP server: the
// name set by SITE_NAME in page titles, the header and mails (HTML-escaped in pages only), an
// edit of a template on disk in the next mail, and a broken template logged with the built-in
// text sent in its place.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.h"
#include "support/site.h"

namespace ts = testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPassword = "amber-lantern-42";
constexpr const char* kSiteName = "Tea & Biscuits <Club>";
constexpr const char* kSiteNameInHtml = "Tea &amp; Biscuits &lt;Club&gt;";
constexpr const char* kBuiltInSubject = "Confirm your e-mail address at Tea & Biscuits <Club>";

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class SiteNameAndMail : public ::testing::Test {
 protected:
  // The server runs in a folder of its own, with a copy of ui/ whose mail templates the tests
  // change, and the project's static/ and data/.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("members-mail-site-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    fs::copy(ts::source_dir() + "/ui", *dir_ / "ui", fs::copy_options::recursive);
    fs::create_directory_symlink(ts::source_dir() + "/static", *dir_ / "static");
    fs::create_directory_symlink(ts::source_dir() + "/data", *dir_ / "data");
    fs::create_symlink(ts::source_dir() + "/favicon.ico", *dir_ / "favicon.ico");
    site_ = new ts::Site({{"SITE_NAME", kSiteName}}, {}, dir_->string());
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
    fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void TearDown() override { restore_verify_template(); }

  static fs::path verify_template() { return *dir_ / "ui" / "mail" / "verify_email.txt"; }
  static void write_verify_template(const std::string& text) {
    std::ofstream(verify_template(), std::ios::binary | std::ios::trunc) << text;
  }
  static void restore_verify_template() {
    fs::copy_file(ts::source_dir() + "/ui/mail/verify_email.txt", verify_template(),
                  fs::copy_options::overwrite_existing);
  }

  // Registers name (address name@example.com) and waits for the verification mail.
  static ts::ReceivedMail register_and_read_mail(const std::string& name) {
    ts::Visitor v(*site_);
    size_t before = site_->smtp().count();
    EXPECT_EQ(v.register_account(name, kPassword, name + "@example.com").status, 303);
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& m : site_->smtp().messages())
        for (auto& to : m.rcpt_to)
          if (to == name + "@example.com") return m;
      site_->smtp().wait_for(before + 1, 200ms);
    }
    ADD_FAILURE() << "no mail for " << name;
    return {};
  }

  static fs::path* dir_;
  static ts::Site* site_;
};

fs::path* SiteNameAndMail::dir_ = nullptr;
ts::Site* SiteNameAndMail::site_ = nullptr;

TEST_F(SiteNameAndMail, TheSiteNameShowsInPagesAndMails) {
  ts::Visitor v(*site_);
  struct Case {
    const char* path;
    std::string title;
  } cases[] = {
      {"/", std::string("<title>") + kSiteNameInHtml + "</title>"},
      {"/login", std::string("<title>Sign in · ") + kSiteNameInHtml + "</title>"},
      {"/no-such-page", std::string("<title>Page not found · ") + kSiteNameInHtml + "</title>"},
  };
  for (const Case& c : cases) {
    auto r = v.get(c.path);
    EXPECT_TRUE(contains(r.body, c.title)) << c.path << ": " << r.body;
    EXPECT_TRUE(contains(r.body, std::string("<span>") + kSiteNameInHtml + "</span>")) << c.path << ": the header";
    EXPECT_FALSE(contains(r.body, kSiteName)) << c.path << ": unescaped";
    EXPECT_FALSE(contains(r.body, "Members</")) << c.path;
  }

  ts::ReceivedMail m = register_and_read_mail("named");
  EXPECT_EQ(m.header("Subject"), kBuiltInSubject);
  std::string body = m.body();
  EXPECT_TRUE(contains(body, std::string("an account was created at ") + kSiteName + " (")) << body;
  EXPECT_TRUE(contains(body, std::string("-- \r\n") + kSiteName + "\r\n")) << body;
  EXPECT_FALSE(contains(body, "&amp;")) << "no HTML escaping in mail: " << body;
}

TEST_F(SiteNameAndMail, AnEditOnDiskShowsInTheNextMail) {
  for (const char* word : {"Welcome", "Hello"}) {
    write_verify_template(std::string("Subject: ") + word + " to {{SiteName}}\n\n" + word +
                          "! Confirm at {{Link}}\n{{#Registering}}New here.{{/Registering}}\n");
    std::string name = std::string("edit") + word;
    ts::ReceivedMail m = register_and_read_mail(name);
    EXPECT_EQ(m.header("Subject"), std::string(word) + " to " + kSiteName);
    std::string body = m.body();
    EXPECT_TRUE(contains(body, std::string(word) + "! Confirm at ")) << body;
    EXPECT_TRUE(contains(body, "/verify?token=")) << body;
    EXPECT_TRUE(contains(body, "New here.")) << body;
  }
}

TEST_F(SiteNameAndMail, ABrokenTemplateIsLoggedAndTheBuiltInTextIsSent) {
  struct Case {
    const char* name;
    std::string text;  // empty: the file is removed
  } cases[] = {
      {"brokensection", "Subject: Hi\n\n{{#Registering}}Confirm at {{Link}}\n"},
      {"brokenlayout", "Confirm at {{Link}}\n"},
      {"brokenmissing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text.empty()) {
      fs::remove(verify_template());
    } else {
      write_verify_template(c.text);
    }
    size_t logged = 0;
    for (const std::string& line : site_->server().log_lines())
      if (contains(line, "Mail template not used, the built-in text is sent: ")) ++logged;
    ts::ReceivedMail m = register_and_read_mail(c.name);
    EXPECT_EQ(m.header("Subject"), kBuiltInSubject) << "no mail is lost";
    EXPECT_TRUE(contains(m.body(), "To confirm that it is yours, open this link within 24 hours:")) << m.body();
    size_t now_logged = 0;
    bool names_file = false;
    for (const std::string& line : site_->server().log_lines()) {
      if (!contains(line, "Mail template not used, the built-in text is sent: ")) continue;
      ++now_logged;
      names_file = names_file || contains(line, "ui/mail/verify_email.txt");
    }
    EXPECT_EQ(now_logged, logged + 1) << site_->server().log();
    EXPECT_TRUE(names_file) << site_->server().log();
    restore_verify_template();
  }
  ts::ReceivedMail fixed = register_and_read_mail("fixedagain");
  EXPECT_EQ(fixed.header("Subject"), kBuiltInSubject);
}

}  // namespace
