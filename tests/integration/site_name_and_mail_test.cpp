// The mail templates and the site's name, through the real server and a real SMTP server: the
// name set by SITE_NAME in page titles, the header and mails (HTML-escaped in pages only), an
// edit of a template on disk in the next mail, a broken template logged with the built-in text
// sent in its place, and a subject that stays one header whatever the data in it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>
#include <string>

#include "support/files.h"
#include "base/encoding.h"
#include "support/eventually.h"
#include "support/site.h"
#include "support/webhook_delivery.h"

namespace ts = testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPassword = "amber-lantern-42";
// A name holding &, < and >, so pages must show it escaped (kSiteNameInHtml) while mails carry it
// as written.
constexpr const char* kSiteName = "Tea & Biscuits <Club>";
constexpr const char* kSiteNameInHtml = "Tea &amp; Biscuits &lt;Club&gt;";
// The subject of the built-in verification mail; seeing it shows that built-in text was sent.
constexpr const char* kBuiltInSubject = "Confirm your e-mail address at Tea & Biscuits <Club>";

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A header's text with its encoded words ("=?UTF-8?B?...?=", RFC 2047) decoded; what lies between
// two encoded words is only white space (or nothing, once folded lines are joined) and goes.
std::string decoded(const std::string& header) {
  // Each encoded word is decoded from base64 after its trailing '=' padding is stripped for the
  // unpadded decoder. If a word has no closing "?=" or fails to decode, the header comes back
  // unchanged.
  constexpr std::string_view open = "=?UTF-8?B?";
  std::string out;
  size_t i = 0;
  bool after_word = false;
  while (i < header.size()) {
    size_t at = header.find(open, i);
    std::string between = header.substr(i, at == std::string::npos ? std::string::npos : at - i);
    // Text between two encoded words is dropped only when it is empty or all spaces and tabs; any
    // other text is kept.
    if (!(after_word && between.find_first_not_of(" \t") == std::string::npos)) out += between;
    if (at == std::string::npos) break;
    size_t close = header.find("?=", at + open.size());
    if (close == std::string::npos) return header;
    std::string b64 = header.substr(at + open.size(), close - at - open.size());
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    auto bytes = base::base64_raw_std_decode(b64);
    if (bytes.err) return header;
    out += bytes.value;
    i = close + 2;
    after_word = true;
  }
  return out;
}

class SiteNameAndMail : public ::testing::Test {
 protected:
  // The server runs in a folder of its own, with a copy of ui/ whose mail templates the tests
  // change, and the project's static/ and data/.
  static void SetUpTestSuite() {
    // The folder is named after the process id and cleared first, so a folder left by an earlier
    // run with that id is not reused as it stands.
    dir_ = new fs::path(fs::temp_directory_path() / ("members-mail-site-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    // ui/ is copied because the tests rewrite its templates; static/, data/ and favicon.ico are
    // only linked.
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
  // Put back after each test, so a template edited or removed in one test cannot change the mail
  // of the next.
  void TearDown() override {
    restore_verify_template();
    fs::copy_file(ts::source_dir() + "/ui/mail/payment_failed.txt", *dir_ / "ui" / "mail" / "payment_failed.txt",
                  fs::copy_options::overwrite_existing);
  }

  static fs::path verify_template() { return *dir_ / "ui" / "mail" / "verify_email.txt"; }
  static void write_verify_template(const std::string& text) {
    // Binary and truncating, so the file holds exactly the given text.
    std::ofstream(verify_template(), std::ios::binary | std::ios::trunc) << text;
  }
  static void restore_verify_template() {
    fs::copy_file(ts::source_dir() + "/ui/mail/verify_email.txt", verify_template(),
                  fs::copy_options::overwrite_existing);
  }

  // Registers name (address name@example.com) and waits for the verification mail.
  static ts::ReceivedMail register_and_read_mail(const std::string& name) {
    ts::Visitor v(*site_);
    EXPECT_EQ(v.register_account(name, kPassword, name + "@example.com").status, 303);
    // Waits for the first message to this address; each call uses a new name, so that message is
    // the verification mail.
    return site_->smtp().wait_for_message_to(name + "@example.com", 1);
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
    // The raw name must not appear anywhere on the page, only its escaped form.
    EXPECT_FALSE(contains(r.body, kSiteName)) << c.path << ": unescaped";
    EXPECT_FALSE(contains(r.body, "Members</")) << c.path;
  }

  ts::ReceivedMail m = register_and_read_mail("named");
  EXPECT_EQ(m.header("Subject"), kBuiltInSubject);
  std::string body = m.body();
  EXPECT_TRUE(contains(body, std::string("an account was created at ") + kSiteName + " (")) << body;
  // The mail signature: the "-- " separator line, then the site name, with CRLF line endings.
  EXPECT_TRUE(contains(body, std::string("-- \r\n") + kSiteName + "\r\n")) << body;
  EXPECT_FALSE(contains(body, "&amp;")) << "no HTML escaping in mail: " << body;
}

TEST_F(SiteNameAndMail, AnEditOnDiskShowsInTheNextMail) {
  // The second word's mail shows the second text, so the template is read again from disk for each
  // mail.
  for (const char* word : {"Welcome", "Hello"}) {
    // The template's layout: a Subject line, a blank line, then the body, where
    // {{#Registering}}...{{/Registering}} marks a section.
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
    // Log lines are counted before and after, and exactly one more must appear, naming the
    // template's file.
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
    // Restored within the loop, so each case starts from the project's template.
    restore_verify_template();
  }
  // With the template restored, the mail's subject equals the built-in one.
  ts::ReceivedMail fixed = register_and_read_mail("fixedagain");
  EXPECT_EQ(fixed.header("Subject"), kBuiltInSubject);
}

// A failed payment's mail with the member's first name in its subject: a name holding a line break
// and a header stays inside the one Subject header.
TEST_F(SiteNameAndMail, DataInASubjectCannotAddAHeader) {
  {
    // The block closes the stream, so the file is written before the webhook is delivered.
    std::ofstream(*dir_ / "ui" / "mail" / "payment_failed.txt", std::ios::binary | std::ios::trunc)
        << "Subject: {{SiteName}}: payment failed for {{Firstname}}\n\nHello {{Firstname}}\n";
  }
  ts::Visitor v(*site_);
  ASSERT_EQ(v.register_account("injected", kPassword, "injected@example.com", "Eve").status, 303);
  // sql returns the value followed by a newline, which pop_back removes.
  std::string customer = site_->sql("SELECT stripe_id FROM accounts WHERE username = 'injected'");
  ASSERT_FALSE(customer.empty());
  customer.pop_back();
  // The first name holds CR LF with a Bcc line, then a bare LF with an X-Injected line.
  site_->sql("UPDATE accounts SET firstname = E'Eve\\r\\nBcc: victim@example.com\\nX-Injected: yes' "
             "WHERE username = 'injected'");
  // An open invoice for this member's customer, sent as a signed invoice.payment_failed event.
  std::string invoice = R"({"id":"in_injected","object":"invoice","customer":")" + customer +
                        R"(","subscription":"","status":"open"})";
  ASSERT_EQ(ts::deliver_event(site_->server(), ts::event_json("evt_injected", "invoice.payment_failed", invoice),
                              ts::kWebhookSecret)
                .status,
            200);
  // Matches on the decoded subject, because the subject may arrive as encoded words.
  auto payment_mail = []() -> std::optional<ts::ReceivedMail> {
    for (const auto& m : site_->smtp().messages())
      if (decoded(m.header("Subject")).find("payment failed for") != std::string::npos) return m;
    return std::nullopt;
  };
  ASSERT_TRUE(ts::eventually([&] { return payment_mail().has_value(); }, std::chrono::seconds(20)))
      << site_->server().log();
  ts::ReceivedMail m = *payment_mail();
  std::string subject = decoded(m.header("Subject"));
  // The subject begins with the site name and "Eve", and the text after the line breaks stays
  // within it.
  EXPECT_EQ(subject.rfind(std::string(kSiteName) + ": payment failed for Eve", 0), 0u) << subject;
  EXPECT_NE(subject.find("Bcc: victim@example.com"), std::string::npos) << "kept as words of the subject: " << subject;
  // One Subject header, no Bcc or X-Injected header, and the mail goes to the member's address
  // alone.
  EXPECT_EQ(m.header_count("Subject"), 1u);
  EXPECT_EQ(m.header_count("Bcc"), 0u) << m.data;
  EXPECT_EQ(m.header_count("X-Injected"), 0u) << m.data;
  EXPECT_EQ(m.rcpt_to, std::vector<std::string>{"injected@example.com"});
  // No message on the SMTP server went to the address named in the Bcc line.
  for (const auto& other : site_->smtp().messages())
    for (const auto& to : other.rcpt_to) EXPECT_NE(to, "victim@example.com");
}

}  // namespace
