// The mail templates of ui/mail/: the files as shipped give exactly the built-in texts, an edit
// shows in the next mail, a template that cannot be used leaves the built-in text, and no value
// breaks a subject into two lines.

#include "handlers/mail_templates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "handlers/mail_texts.h"
#include "handlers/security_notice_texts.h"
#include "handlers/site_name.h"

namespace handlers {
namespace {

namespace fs = std::filesystem;

// 2026-12-16 08:30:00 UTC
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::seconds(1797409800));

// Every mail the site builds, in each of its forms.
struct MailCase {
  // Label for SCOPED_TRACE, so a failed comparison names the mail and the form it was built in.
  const char* what;
  // Builds the mail anew at each call, so the result depends on the working folder at call time.
  // The first test calls it once in the project folder and once in a folder without ui/mail/.
  std::function<mail::OutgoingMail()> make;
};

// Returns 26 cases in a fixed order: the 8 listed ones, then two for each of the 9 notice kinds.
// The first test builds this list twice and pairs the results by index, so the order must depend
// on nothing but the code.
std::vector<MailCase> every_mail() {
  const std::string base = "https://members.example";
  // Each lambda captures base by value; a reference would dangle once every_mail returns.
  std::vector<MailCase> cases = {
      {"reset", [=] { return reset_mail(base, "ann@example.com", "tok123"); }},
      {"verify, new account", [=] { return verify_mail(base, "ann@example.com", "tok123", false); }},
      {"verify, new address", [=] { return verify_mail(base, "ann@example.com", "tok123", true); }},
      {"address change notice", [=] { return email_change_notice(base, "old@example.com", "new@example.com"); }},
      {"payment failed, named", [=] { return payment_failed_mail(base, "ann@example.com", "Ann"); }},
      {"payment failed, unnamed", [=] { return payment_failed_mail(base, "ann@example.com", ""); }},
      {"trial ends, dated", [=] { return trial_ends_mail(base, "ann@example.com", "Ann", "15 January 2030"); }},
      {"trial ends, undated", [=] { return trial_ends_mail(base, "ann@example.com", "", ""); }},
  };
  for (NoticeKind k : {NoticeKind::new_browser_sign_in, NoticeKind::password_changed, NoticeKind::password_reset,
                       NoticeKind::second_factor_on, NoticeKind::second_factor_off, NoticeKind::recovery_codes_used,
                       NoticeKind::recovery_codes_renewed, NoticeKind::passkey_added, NoticeKind::sign_in_limit}) {
    // k is captured by value, so each case keeps its own kind and not the loop's last one.
    cases.push_back({"notice", [=] { return security_notice_mail(k, base, kWhen, "2001:db8::7", "Firefox on Linux"); }});
    // An empty address and an empty browser give the form of the notice for an unknown origin.
    cases.push_back({"notice, unknown origin", [=] { return security_notice_mail(k, base, kWhen, "", ""); }});
  }
  return cases;
}

// Runs the test body in a folder of its own holding a copy of ui/mail/ (or none), and goes back to
// the project folder afterwards.
class InFolder : public ::testing::Test {
 protected:
  // Must be called from the project folder, since the copy reads ui/mail relative to it. The
  // folder name carries the process id, and remove_all first clears anything an earlier run with
  // the same id left there.
  void enter(bool with_templates) {
    home_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("members-mail-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ui");
    // The test works on a copy, so its writes never change the shipped files.
    if (with_templates) fs::copy(home_ / "ui" / "mail", dir_ / "ui" / "mail", fs::copy_options::recursive);
    // From here on, every relative ui/mail path, in the test and in the mail code, means the copy.
    fs::current_path(dir_);
  }
  void TearDown() override {
    // enter was never called, so there is no folder to leave or remove.
    if (home_.empty()) return;
    // Goes back to the project folder before removing, so the process is not left in a deleted
    // working folder.
    fs::current_path(home_);
    fs::remove_all(dir_);
  }
  static void write(const std::string& name, const std::string& text) {
    // The path is relative, so the file lands in the folder enter switched to. trunc replaces the
    // whole file, and binary mode writes the bytes exactly as given.
    std::ofstream(fs::path("ui/mail") / (name + ".txt"), std::ios::binary | std::ios::trunc) << text;
  }

  fs::path home_, dir_;
};

TEST(MailTemplates, TheShippedFilesGiveExactlyTheBuiltInTexts) {
  for (const std::string& kind : mail_kinds()) {
    // Each shipped template must expand without error even with no values at all.
    auto t = expand_mail_template(kind, {});
    EXPECT_FALSE(t.err) << kind << ": " << t.err.text();
  }
  std::vector<mail::OutgoingMail> from_templates;
  // Built while the working folder still holds the shipped ui/mail/.
  for (const MailCase& c : every_mail()) from_templates.push_back(c.make());

  // The same mails where there is no ui/mail/: the built-in texts.
  fs::path home = fs::current_path();
  // This folder never gets a ui/ folder, so each mail built there falls back to its built-in text.
  fs::path bare = fs::temp_directory_path() / ("members-no-mail-" + std::to_string(::getpid()));
  fs::create_directories(bare);
  fs::current_path(bare);
  // A fresh list in the same order, so index i names the same mail as from_templates[i].
  std::vector<MailCase> cases = every_mail();
  for (size_t i = 0; i < cases.size(); ++i) {
    mail::OutgoingMail built_in = cases[i].make();
    SCOPED_TRACE(std::string(cases[i].what) + " " + built_in.kind);
    EXPECT_EQ(from_templates[i].kind, built_in.kind);
    EXPECT_EQ(from_templates[i].subject, built_in.subject);
    EXPECT_EQ(from_templates[i].body, built_in.body);
    EXPECT_EQ(from_templates[i].recipient, built_in.recipient);
  }
  fs::current_path(home);
  fs::remove_all(bare);
}

TEST_F(InFolder, AnEditShowsInTheNextMail) {
  enter(true);
  // Before any edit, the copied shipped template puts the site name Members into the subject.
  EXPECT_EQ(reset_mail("https://m.example", "a@example.com", "t1").subject, "Reset your Members password");
  // Edits of the same length one after the other: the content decides, not the file's times.
  for (const char* word : {"AAAA", "BBBB", "CCCC"}) {
    // Each write has the same length, e.g. "Subject: AAAA {{SiteName}}\n\nAAAA {{Link}}\n". The
    // empty line ends the subject, and Link expands to the base, then /reset?token=, then the
    // token.
    write("password_reset", std::string("Subject: ") + word + " {{SiteName}}\n\n" + word + " {{Link}}\n");
    mail::OutgoingMail m = reset_mail("https://m.example", "a@example.com", "t1");
    EXPECT_EQ(m.subject, std::string(word) + " Members");
    EXPECT_EQ(m.body, std::string(word) + " https://m.example/reset?token=t1\n");
  }
}

TEST_F(InFolder, ATemplateThatCannotBeUsedLeavesTheBuiltInText) {
  enter(false);
  // Taken before ui/mail exists, so this is the built-in text that each broken case must still
  // give.
  const mail::OutgoingMail built_in = verify_mail("https://m.example", "a@example.com", "t1", false);
  // Created after built_in was taken, so that write() has a folder to put files in.
  fs::create_directories("ui/mail");
  struct Case {
    const char* what;
    std::string text;  // empty: no file
    const char* says;
  } cases[] = {
      {"missing", "", "open ui/mail/verify_email.txt: "},
      {"no subject line", "Hello {{Link}}\n", "does not start with \"Subject: \""},
      {"no empty line", "Subject: Hi\nHello {{Link}}\n", "not followed by an empty line"},
      {"only a subject", "Subject: Hi", "no body"},
      {"unclosed section", "Subject: Hi\n\n{{#Changing}}Hello {{Link}}\n", "(body)"},
      {"broken subject", "Subject: Hi {{#Changing}}\n\nHello\n", "(subject)"},
      {"pragma", "Subject: Hi\n\n{{%AUTOESCAPE context=\"HTML\"}}Hello\n", "pragma"},
      {"delimiters", "Subject: Hi\n\n{{=<% %>=}}Hello <%Link%>\n", "delimiters"},
      {"empty subject", "Subject: {{Nothing}}\n\nHello\n", "the subject is empty"},
      {"empty body", "Subject: Hi\n\n{{#Nothing}}x{{/Nothing}}\n", "the body is empty"},
      {"not UTF-8", "Subject: Hi\n\nHello \xff\xfe\n", "not UTF-8"},
      {"too large", "Subject: Hi\n\n" + std::string(max_mail_template_bytes, 'x'), "larger than"},
      {"long subject", "Subject: " + std::string(max_mail_subject_bytes + 1, 'x') + "\n\nHello\n", "longer than"},
  };
  // The bounds are crossed by one step. The "too large" file is max_mail_template_bytes plus the
  // 13 bytes of "Subject: Hi\n\n", and the "long subject" is max_mail_subject_bytes + 1 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed first, so each case starts with no file. Removing a file that is not there only
    // returns false.
    fs::remove("ui/mail/verify_email.txt");
    // The "missing" case has empty text and so leaves no file.
    if (!c.text.empty()) write("verify_email", c.text);
    auto expanded = expand_mail_template("verify_email", {});
    // If a case expands after all, the test stops here rather than comparing the mail.
    ASSERT_TRUE(expanded.err);
    EXPECT_NE(expanded.err.text().find(c.says), std::string::npos) << expanded.err.text();
    // Each error also names the file, so the message points at what to edit.
    EXPECT_NE(expanded.err.text().find("ui/mail/verify_email.txt"), std::string::npos) << expanded.err.text();
    // The mail code falls back to the built-in subject and body rather than failing.
    mail::OutgoingMail m = verify_mail("https://m.example", "a@example.com", "t1", false);
    EXPECT_EQ(m.subject, built_in.subject);
    EXPECT_EQ(m.body, built_in.body);
  }
  // Fixed, it is used again at once.
  write("verify_email", "Subject: Fixed\n\nFixed {{Link}}\n");
  // The next mail after a failure reads the file again; the earlier failure is not kept.
  EXPECT_EQ(verify_mail("https://m.example", "a@example.com", "t1", false).subject, "Fixed");
}

TEST_F(InFolder, NoValueMakesTheSubjectTwoLines) {
  enter(true);
  // The value carries a CRLF pair, a lone LF and a trailing lone CR.
  const std::string evil = "Ann\r\nBcc: victim@example.com\nX-Other: 1\r";
  // Firstname appears plain and again inside a section keyed on the same name, so both ways of
  // printing it are checked.
  write("payment_failed", "Subject: Payment of {{Firstname}} {{#Firstname}}({{Firstname}}){{/Firstname}}\n\nHello\n");
  mail::OutgoingMail m = payment_failed_mail("https://m.example", "a@example.com", evil);
  // Each CR and each LF becomes one space. "Ann\r\nBcc" gives "Ann  Bcc", the lone \n gives one
  // space, and the trailing \r gives the extra space before "(" and the space before ")".
  EXPECT_EQ(m.subject, "Payment of Ann  Bcc: victim@example.com X-Other: 1  (Ann  Bcc: victim@example.com X-Other: 1 )");
  // A literal line break in the template's subject cannot happen (the subject is its first
  // line), nor through a value in the built-in text when the template is broken.
  write("trial_ends", "Subject: {{#Broken}}\n\nHello\n");
  mail::OutgoingMail t = trial_ends_mail("https://m.example", "a@example.com", "", "1 May\r\nBcc: victim@example.com");
  EXPECT_EQ(t.subject.find_first_of("\r\n"), std::string::npos) << t.subject;
  // The value still appears, with its "\r\n" turned into two spaces.
  EXPECT_NE(t.subject.find("1 May  Bcc: victim@example.com"), std::string::npos) << t.subject;
  for (const std::string& s : {m.subject, t.subject}) {
    // Neither subject may hold a byte below 0x20, which also rules out tabs and other control
    // characters.
    for (char c : s) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << s;
  }
}

TEST(SiteName, BoundsAndControlCharactersAreRefused) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Members", true},
      {"Tea & Biscuits <Club>", true},
      {"Café Zürich", true},
      {std::string(kMaxSiteNameChars, 'x'), true},
      {std::string(kMaxSiteNameChars + 1, 'x'), false},
      {"ü" + std::string(kMaxSiteNameChars - 1, 'x'), true},  // characters, not bytes
      {"", false},
      {"   ", false},
      {"Two\nLines", false},
      {"Header\r", false},
      {"Tab\there", false},
      {"Del\x7f", false},
      {"C1 \xc2\x85", false},
      {"Not \xff UTF-8", false},
  };
  // An empty problem text means the name is accepted. The bound counts characters: "ü" is two
  // bytes in UTF-8, so that case has kMaxSiteNameChars characters in kMaxSiteNameChars + 1 bytes
  // and still passes. Names of only spaces are refused, as are control characters (DEL and the
  // two-byte C1 one included) and invalid UTF-8.
  for (const Case& c : cases) EXPECT_EQ(site_name_problem(c.name).empty(), c.ok) << c.name;
}

}  // namespace
}  // namespace handlers
