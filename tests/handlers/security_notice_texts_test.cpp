// The words of the security notices: every kind says what happened, when, from which address and
// browser and what to do, in plain text the outbox accepts.

#include "handlers/security_notice_texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

namespace handlers {
namespace {

// Matches on a substring, so each check can name one fragment of the body without fixing the whole
// layout or the order of its lines.
bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Every notice kind goes through the same builder with the same site, time, address and browser.
// Each body must therefore carry all the shared details plus the one sentence that only its own
// kind gives.
TEST(SecurityNoticeTexts, EveryKindSaysWhenWhereWhatAndWhatToDo) {
  struct Case {
    NoticeKind kind;
    const char* subject;
    const char* says;
  };
  // Each row pairs a kind with its exact subject and one phrase of its advice. The site root is
  // passed without a trailing slash, so finding it followed by "/" later shows a page path was
  // joined to it.
  const Case cases[] = {
      {NoticeKind::new_browser_sign_in, "New sign-in to your Members account", "from a browser that had not"},
      {NoticeKind::password_changed, "Your Members password was changed", "every other sign-in was ended"},
      {NoticeKind::password_reset, "Your Members password was reset", "secure your mail account"},
      {NoticeKind::second_factor_on, "Two-step sign-in was turned on for your Members account", "second step"},
      {NoticeKind::second_factor_off, "Two-step sign-in was turned off for your Members account",
       "a password alone signs in"},
      {NoticeKind::recovery_codes_used, "A recovery code was used on your Members account", "does not work again"},
      {NoticeKind::recovery_codes_renewed, "New recovery codes were made for your Members account",
       "no longer work"},
      {NoticeKind::passkey_added, "A passkey was added to your Members account", "remove the passkey"},
      {NoticeKind::sign_in_limit, "Someone tried to sign in to your Members account",
       "someone tried to sign in; if it was not you, change your password"},
  };
  // 2026-12-16 08:30:00 UTC
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797409800));
  // Gathers each mail's kind text; if two notice kinds produced the same text, insert would report
  // no new element and the last check in the loop would fail.
  std::set<std::string> kinds;
  for (const Case& c : cases) {
    mail::OutgoingMail m =
        security_notice_mail(c.kind, "https://members.example", when, "2001:db8::7", "Firefox on Linux");
    // Labels any failure with the mail's own kind text, so a failing row can be told apart from
    // the others.
    SCOPED_TRACE(m.kind);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_TRUE(has(m.body, c.says)) << m.body;
    // The time shows to the minute in UTC, with the seconds dropped, so 08:30:00 appears as 08:30.
    // The label is padded to the width of "Address: " so the three values line up.
    EXPECT_TRUE(has(m.body, "When:    2026-12-16 08:30 UTC")) << m.body;
    EXPECT_TRUE(has(m.body, "Address: 2001:db8::7")) << m.body;
    EXPECT_TRUE(has(m.body, "Browser: Firefox on Linux")) << m.body;
    EXPECT_TRUE(has(m.body, "https://members.example/")) << "what to do names a page of the site: " << m.body;
    EXPECT_TRUE(has(m.body, "If it was not")) << m.body;
    // The builder leaves the recipient empty, and the caller fills it in before handing the mail
    // to the outbox.
    EXPECT_TRUE(m.recipient.empty());
    m.recipient = "member@example.com";
    // check gives a value that is false when the mail is accepted, so EXPECT_FALSE here means the
    // notice text passes once a recipient is set.
    EXPECT_FALSE(mail::check(m)) << "the outbox takes it";
    EXPECT_TRUE(kinds.insert(m.kind).second) << "one kind each";
  }
}

// Feeds an empty client address and a 500-byte browser name to see how the body shows missing and
// oversized request details.
TEST(SecurityNoticeTexts, UnknownOriginsAndLongValuesAreShownSafely) {
  // Uses the current time because this case does not check the time line.
  mail::OutgoingMail m = security_notice_mail(NoticeKind::password_changed, "https://members.example",
                                              std::chrono::system_clock::now(), "", std::string(500, 'a'));
  // An empty address is shown as the word unknown, and the newline right after it proves nothing
  // else follows on that line.
  EXPECT_TRUE(has(m.body, "Address: unknown\n")) << m.body;
  // 500 'a's come out as exactly 64 followed by a newline, and the next check confirms that no run
  // of 65 survives anywhere in the body.
  EXPECT_TRUE(has(m.body, "Browser: " + std::string(64, 'a') + "\n")) << "cut to 64 bytes";
  EXPECT_FALSE(has(m.body, std::string(65, 'a')));
}

}  // namespace
}  // namespace handlers
