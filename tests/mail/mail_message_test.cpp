// Composing mail: addresses, header text, body encoding, and hostile input that must never add
// a header line or end the header early.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/message.h"

namespace {

using namespace std::string_literals;

mail::Message sample() {
  mail::Message m;
  m.from = {"Members", "noreply@example.com"};
  m.to = "alice@example.org";
  m.subject = "Reset your password";
  m.body = "Hello\nOpen https://example.com/reset?token=abc\n";
  m.date = std::chrono::system_clock::from_time_t(1699347903);  // Tue, 07 Nov 2023 09:05:03 UTC
  m.message_id = "42.1699347903@example.com";
  return m;
}

// The header part of a composed text, split into lines (without CRLF).
std::vector<std::string> header_lines(const std::string& text) {
  // The header ends where the first empty line begins, so only the lines before it are collected;
  // if the text has no empty line, the EXPECT records a failure.
  std::vector<std::string> lines;
  size_t end = text.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos);
  size_t start = 0;
  // Each pass takes one line and moves start past its CRLF. For "A: 1\r\nB: 2\r\n\r\n", end is 10:
  // the first pass takes "A: 1" and moves start to 6, the second takes "B: 2" and moves start to
  // 12, and then the loop stops.
  while (start < end) {
    size_t e = text.find("\r\n", start);
    lines.push_back(text.substr(start, e - start));
    start = e + 2;
  }
  return lines;
}

// Every header line is either a known field or a continuation (starts with a blank), and no
// bare CR or LF or NUL appears anywhere.
void expect_clean_headers(const std::string& text) {
  // This byte scan covers the body as well as the header. Each CR must be followed by LF and each
  // LF preceded by CR, so a lone line break that some reader could take as a line end fails here.
  for (size_t i = 0; i < text.size(); ++i) {
    ASSERT_NE(text[i], '\0') << "NUL at " << i;
    if (text[i] == '\r') {
      ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
    }
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  // The final EXPECT_EQ needs each of these fields exactly once and in this order. A field that is
  // repeated, reordered or missing fails even when its name is known.
  static const std::vector<std::string> known = {"Date", "From", "To", "Subject", "Message-ID", "MIME-Version",
                                                 "Content-Type", "Content-Transfer-Encoding", "Auto-Submitted"};
  std::vector<std::string> seen;
  for (const std::string& line : header_lines(text)) {
    // An empty line here would have ended the header early. 998 is the longest header line allowed
    // without its CRLF.
    ASSERT_FALSE(line.empty());
    ASSERT_LE(line.size(), 998u);
    // A line that starts with a space folds onto the field above it and has no name of its own.
    if (line[0] == ' ') continue;
    std::string name = line.substr(0, line.find(':'));
    EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << "unexpected header line: " << line;
    seen.push_back(name);
  }
  EXPECT_EQ(seen, known);
}

// Taken together, the cases allow only plain ASCII addresses. The domain must hold a dot, and no
// quotes, brackets, lists, spaces or control bytes are allowed. Neither part may have an edge dot
// or a double dot, and no domain label may start or end with a hyphen. The local part may hold at
// most 64 bytes, and the whole address must fall between the 197-byte case that passes and the
// 258-byte case that fails.
TEST(MailAddress, PlainAddressesPassAndOthersAreRefused) {
  struct Case {
    std::string address;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"alice@example.com", true},
      {"a.b+tag@mail.example.co.uk", true},
      {"o'brien@example.ie", true},
      {"x@a-b.example", true},
      {"", false},
      {"alice", false},
      {"alice@localhost", false},                 // no dot in the domain
      {"alice@@example.com", false},
      {"a@b@example.com", false},
      {"@example.com", false},
      {"alice@", false},
      {"alice @example.com", false},
      {"alice@exa mple.com", false},
      {"alice@example.com\r\nBcc: victim@example.net", false},
      {"alice@example.com\nBcc: victim@example.net", false},
      {"alice@example.com\r", false},
      {"alice\0@example.com"s, false},
      {"alice@example.com\0"s, false},
      {"alice@example.com>\r\nRCPT TO:<x@example.net", false},
      {"<alice@example.com>", false},
      {"\"alice\"@example.com", false},
      {"alice,bob@example.com", false},
      {"alice@example.com,bob@example.com", false},
      {".alice@example.com", false},
      {"alice.@example.com", false},
      {"al..ice@example.com", false},
      {"alice@.example.com", false},
      {"alice@example.com.", false},
      {"alice@example..com", false},
      {"alice@-example.com", false},
      {"alice@example-.com", false},
      {"ålice@example.com", false},
      {"alice@exämple.com", false},
      {"alice\t@example.com", false},
      {"alice@example.com\x7f", false},
      {std::string(64, 'a') + "@example.com", true},
      {std::string(65, 'a') + "@example.com", false},
      {"a@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') + ".com", true},
      {"a@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') + "." +
           std::string(60, 'e') + ".com",
       false},  // 258 bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mail::check_address(c.address).ok(), c.ok) << "address: " << c.address;
    // A refused address must report ErrBadAddress itself, not just any error.
    if (!c.ok) {
      EXPECT_EQ(mail::check_address(c.address), mail::ErrBadAddress);
    }
  }
}

TEST(MailAddress, MailboxReadsBareAndNamedForms) {
  struct Case {
    std::string text, name, address;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"noreply@example.com", "", "noreply@example.com", true},
      {"  noreply@example.com ", "", "noreply@example.com", true},
      {"Members <noreply@example.com>", "Members", "noreply@example.com", true},
      {"\"The Members' Site\" <noreply@example.com>", "The Members' Site", "noreply@example.com", true},
      {"Mitglieder-Bereich Ü <noreply@example.com>", "Mitglieder-Bereich Ü", "noreply@example.com", true},
      {"Members <noreply@example.com", "", "", false},
      {"Members noreply@example.com>", "", "", false},
      {"Members <noreply@example.com>\r\nBcc: x@example.net", "", "", false},
      {"Members <noreply@localhost>", "", "", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    // parse_mailbox trims spaces around a bare address, takes the quotes off a display name and
    // keeps non-ASCII names. It applies the same rule to an address inside brackets, so
    // noreply@localhost is refused there too.
    auto [m, err] = mail::parse_mailbox(c.text);
    EXPECT_EQ(err.ok(), c.ok) << c.text;
    // On a refusal the fields of m are not compared, so they may be left in any state.
    if (!c.ok) continue;
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.address, c.address);
  }
}

TEST(MailCompose, PlainMailHasEveryHeaderAndCrlfBody) {
  auto [text, err] = mail::compose(sample());
  ASSERT_FALSE(err) << err.text();
  // The exact text shows that the display name is quoted, the Message-ID gets angle brackets and
  // every LF in the body becomes CRLF.
  EXPECT_EQ(text,
            "Date: Tue, 07 Nov 2023 09:05:03 +0000\r\n"
            "From: \"Members\" <noreply@example.com>\r\n"
            "To: alice@example.org\r\n"
            "Subject: Reset your password\r\n"
            "Message-ID: <42.1699347903@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "Auto-Submitted: auto-generated\r\n"
            "\r\n"
            "Hello\r\n"
            "Open https://example.com/reset?token=abc\r\n");
  // Passing a known-good mail through the checker shows that it accepts correct output, so its
  // failures in the later tests point at compose.
  expect_clean_headers(text);
}

TEST(MailCompose, HostileHeaderTextNeverAddsALine) {
  // Subjects and sender names that try to add a header, end the header early, or smuggle an
  // SMTP command.
  const std::vector<std::string> hostile = {
      "Hi\r\nBcc: victim@example.net",
      "Hi\nBcc: victim@example.net",
      "Hi\rBcc: victim@example.net",
      "Hi\r\n\r\nInjected body",
      "Hi\r\n.\r\nMAIL FROM:<x@example.net>",
      "Hi\0Bcc: victim@example.net"s,
      "Hi\x85" "Bcc",                      // not UTF-8: refused below, listed for completeness
      "Hi\xc2\x85" "Bcc: victim@example.net",  // U+0085 NEL
      "Hi\u2028Bcc: victim@example.net",     // line separator
      "=?UTF-8?B?QmNjOiB4QGV4YW1wbGUubmV0?=",
      "\r\n",
      std::string(5000, 'x') + "\r\nBcc: victim@example.net",
      std::string(300, '\n'),
  };
  for (const std::string& h : hostile) {
    // Each hostile string goes once into the subject (field 0) and once into the From display name
    // (field 1), each time on a fresh sample.
    for (int field = 0; field < 2; ++field) {
      mail::Message m = sample();
      (field == 0 ? m.subject : m.from.name) = h;
      auto [text, err] = mail::compose(m);
      // Text that is not valid UTF-8 is refused with ErrBadText instead of being cleaned. Of the
      // entries above, this path is taken by the one with a lone \x85 byte.
      if (!mail::valid_utf8(h)) {
        EXPECT_EQ(err, mail::ErrBadText);
        continue;
      }
      ASSERT_FALSE(err) << err.text();
      SCOPED_TRACE("field " + std::to_string(field) + ": " + h.substr(0, 60));
      expect_clean_headers(text);
      // head keeps the final CRLF of the header, so a search for "\r\nBcc" finds an injected line
      // at any place. The body after the empty line must be exactly the sample's body, which shows
      // the header was not ended early.
      std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
      EXPECT_EQ(head.find("\r\nBcc"), std::string::npos);
      EXPECT_EQ(head.find("\r\nMAIL"), std::string::npos);
      EXPECT_EQ(text.substr(head.size() + 2), "Hello\r\nOpen https://example.com/reset?token=abc\r\n");
    }
  }
}

TEST(MailCompose, HostileAddressesAndIdsAreRefused) {
  struct Case {
    const char* what;
    void (*apply)(mail::Message&);
    base::Error err;
  };
  // Header text is cleaned, but addresses, message ids and bad body text are refused outright.
  // Either way the composed text must be empty on error, so nothing partial can go out.
  const std::vector<Case> cases = {
      {"to with CRLF", [](mail::Message& m) { m.to = "a@example.com\r\nBcc: v@example.net"; }, mail::ErrBadAddress},
      {"to with LF", [](mail::Message& m) { m.to = "a@example.com\nX: y"; }, mail::ErrBadAddress},
      {"to with NUL", [](mail::Message& m) { m.to = "a@example.com\0x"s; }, mail::ErrBadAddress},
      {"to list", [](mail::Message& m) { m.to = "a@example.com, b@example.com"; }, mail::ErrBadAddress},
      {"from with CRLF", [](mail::Message& m) { m.from.address = "n@example.com\r\nX: y"; }, mail::ErrBadAddress},
      {"id with CRLF", [](mail::Message& m) { m.message_id = "1@example.com>\r\nBcc: v@example.net"; },
       mail::ErrBadMessageId},
      {"id with brackets", [](mail::Message& m) { m.message_id = "<1@example.com>"; }, mail::ErrBadMessageId},
      {"id without domain", [](mail::Message& m) { m.message_id = "1"; }, mail::ErrBadMessageId},
      {"body not UTF-8", [](mail::Message& m) { m.body = "\xff\xfe"; }, mail::ErrBadText},
      {"subject not UTF-8", [](mail::Message& m) { m.subject = "\xed\xa0\x80"; }, mail::ErrBadText},
      {"body too long", [](mail::Message& m) { m.body.assign(mail::kMaxBody + 1, 'a'); }, mail::ErrBadText},
  };
  for (const Case& c : cases) {
    mail::Message m = sample();
    c.apply(m);
    auto [text, err] = mail::compose(m);
    EXPECT_EQ(err, c.err) << c.what;
    EXPECT_TRUE(text.empty()) << c.what;
  }
}

TEST(MailCompose, NonAsciiSubjectIsEncodedInShortWords) {
  mail::Message m = sample();
  // The subject mixes Latin letters with accents, a dash and Japanese text, and its 40 filler
  // characters make it too long for one encoded word.
  m.subject = "Passwort zurücksetzen — " + std::string(40, 'x') + " 日本語のテキスト";
  auto [text, err] = mail::compose(m);
  ASSERT_FALSE(err) << err.text();
  expect_clean_headers(text);
  std::vector<std::string> lines = header_lines(text);
  size_t i = 0;
  while (lines[i].rfind("Subject:", 0) != 0) ++i;
  // Only the Subject line is checked from here on: it must open with a UTF-8 base64 encoded word.
  EXPECT_EQ(lines[i].rfind("Subject: =?UTF-8?B?", 0), 0u) << lines[i];
  std::string joined;
  for (size_t k = i; k < lines.size() && (k == i || lines[k][0] == ' '); ++k) {
    // substr(9) drops the 9 bytes of "Subject: ", and a continuation line drops its leading space.
    // The loop stops at the first line that does not start with a space.
    std::string word = k == i ? lines[k].substr(9) : lines[k].substr(1);
    EXPECT_LE(word.size(), 75u);
    EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u);
    EXPECT_EQ(word.substr(word.size() - 2), "?=");
    joined += word;
  }
  // The words joined are longer than one word may be, which proves the subject was split.
  EXPECT_GT(joined.size(), 75u);  // more than one word was needed
}

TEST(MailCompose, HeaderTextIsCleanedAndBounded) {
  struct Case {
    std::string in, out;
  };
  // CR, LF and tab each become one space, so CRLF turns into two spaces. NUL, the other C0
  // controls, DEL and the C1 control U+0085 are dropped, but the non-breaking space U+00A0 is
  // kept.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a\r\nb", "a  b"},
      {"a\tb\nc\rd", "a b c d"},
      {"a\0b\x01\x7f" "c"s, "abc"},
      {"a\xc2\x85" "b\xc2\xa0" "c", "ab\xc2\xa0" "c"},  // C1 control dropped, NBSP kept
      {"ü", "ü"},
  };
  for (const Case& c : cases) EXPECT_EQ(mail::clean_header_text(c.in), c.out);
  // Cut at a character boundary.
  std::string many = std::string(255, 'a') + "ü";
  EXPECT_EQ(mail::clean_header_text(many), std::string(255, 'a'));
}

TEST(MailCompose, BodyLinesBecomeCrlfAndLongOrNonAsciiGoesQuotedPrintable) {
  // Each of LF, CRLF and a lone CR becomes CRLF, and a final CRLF is added when it is missing, so
  // even an empty body gives one line end.
  EXPECT_EQ(mail::normalize_body("a\nb\r\nc\rd"), "a\r\nb\r\nc\r\nd\r\n");
  // NUL and \x01 are dropped, but the tab is kept.
  EXPECT_EQ(mail::normalize_body("a\0b\x01\tc\r\n"s), "ab\tc\r\n");
  EXPECT_EQ(mail::normalize_body(""), "\r\n");
  // A line holding only a dot is passed through unchanged.
  EXPECT_EQ(mail::normalize_body("\r\n.\r\n"), "\r\n.\r\n");  // dot-stuffing is the client's job

  struct Case {
    std::string body;
    std::string encoding;
  };
  const std::vector<Case> cases = {
      {"ascii only\n", "7bit"},
      {std::string(998, 'a'), "7bit"},
      {std::string(999, 'a'), "quoted-printable"},
      {"Grüße\n", "quoted-printable"},
  };
  for (const Case& c : cases) {
    mail::Message m = sample();
    m.body = c.body;
    auto [text, err] = mail::compose(m);
    ASSERT_FALSE(err);
    EXPECT_NE(text.find("Content-Transfer-Encoding: " + c.encoding + "\r\n"), std::string::npos) << c.encoding;
    std::string body = text.substr(text.find("\r\n\r\n") + 4);
    // Every body line must fit the limit of its encoding: 998 bytes for 7bit, and 76 for
    // quoted-printable, soft breaks included.
    for (size_t start = 0; start < body.size();) {
      size_t end = body.find("\r\n", start);
      EXPECT_LE(end - start, c.encoding == "7bit" ? 998u : 76u);
      start = end + 2;
    }
  }
}

TEST(MailCompose, QuotedPrintableRoundTrips) {
  // Non-ASCII bytes become =XX in upper-case hex, and '=' becomes =3D. A space or tab just before
  // a line end is encoded as =20 or =09, while a space inside the line stays as it is.
  EXPECT_EQ(mail::quoted_printable("Grüße\r\n"), "Gr=C3=BC=C3=9Fe\r\n");
  EXPECT_EQ(mail::quoted_printable("a = b \r\nc\t\r\n"), "a =3D b=20\r\nc=09\r\n");
  std::string long_line(200, 'x');
  std::string qp = mail::quoted_printable(long_line + "\r\n");
  std::string decoded;
  // Taking out only the soft breaks "=\r\n" must give back the 200-byte line, which shows that
  // splitting a long line adds nothing else.
  for (size_t i = 0; i < qp.size(); ++i) {
    if (qp.compare(i, 3, "=\r\n") == 0) {
      i += 2;
      continue;
    }
    decoded += qp[i];
  }
  EXPECT_EQ(decoded, long_line + "\r\n");
  for (size_t start = 0; start < qp.size();) {
    size_t end = qp.find("\r\n", start);
    EXPECT_LE(end - start, 76u);
    start = end + 2;
  }
}

TEST(MailCompose, DateIsRfc5322InUtc) {
  // The dates are written in UTC with a +0000 offset, English day and month names and two-digit
  // day and time fields.
  EXPECT_EQ(mail::format_date(std::chrono::system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(mail::format_date(std::chrono::system_clock::from_time_t(1699347903)),
            "Tue, 07 Nov 2023 09:05:03 +0000");
}

}  // namespace
