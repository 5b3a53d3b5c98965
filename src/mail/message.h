#pragma once
// Plain-text mail as it goes to an SMTP server: the header fields and the body, composed so that
// nothing a caller passes in can add a header line or end the header early. Addresses are
// checked and refused when they are not plain ones; free text (subject, display name) loses its
// control characters and is encoded (RFC 2047) when it is not plain ASCII; the body's line ends
// become CRLF. Dot-stuffing is the SMTP client's job and is not done here.
//
//   mail::Message m{.from = from, .to = "a@example.com", .subject = "Reset your password",
//                   .body = "Open https://...", .date = now, .message_id = "42.1@example.com"};
//   auto [text, err] = mail::compose(m);

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mail {

// An address that is not a plain mailbox this sender delivers to.
extern const base::Error ErrBadAddress;
// A subject, name or body that is not valid UTF-8, or a body over kMaxBody.
extern const base::Error ErrBadText;
// A message id that is not of the form local@domain in plain characters.
extern const base::Error ErrBadMessageId;

// The longest address accepted, in bytes.
inline constexpr size_t kMaxAddress = 254;
// Subjects and display names are cut (at a character boundary) to this many bytes.
inline constexpr size_t kMaxHeaderText = 256;
// The longest body composed, in bytes before encoding.
inline constexpr size_t kMaxBody = 256 * 1024;

// Success when address is a plain one: at most kMaxAddress bytes, exactly one "@", a local part
// of letters, digits, dots and the other characters RFC 5322 allows unquoted (no leading,
// trailing or doubled dot), and a domain of letters, digits and hyphens with at least one dot
// between non-empty labels. Spaces, control characters, quotes, angle brackets, commas and any
// byte outside ASCII are refused. Else ErrBadAddress.
base::Error check_address(std::string_view address);

// A sender or recipient: an address and an optional display name.
struct Mailbox {
  std::string name;     // may be empty; any UTF-8 text
  std::string address;  // passes check_address
};

// Reads "someone@example.com" or "Display Name <someone@example.com>" (the name optionally in
// double quotes), as MAIL_FROM is written. ErrBadAddress when the address does not pass
// check_address or the text has another shape.
base::Result<Mailbox> parse_mailbox(std::string_view text);

// What a mail says.
struct Message {
  Mailbox from;
  std::string to;  // the one recipient's address
  std::string subject;
  std::string body;  // plain text, UTF-8, any line ends
  std::chrono::system_clock::time_point date;
  // Without the angle brackets; kept the same over retries of one mail so that a receiver can
  // tell a repeat.
  std::string message_id;
};

// The message's text for the SMTP DATA phase: header lines (Date, From, To, Subject, Message-ID,
// MIME-Version, Content-Type text/plain; charset=utf-8, Content-Transfer-Encoding, Auto-Submitted),
// an empty line and the body, every line ended by CRLF. The body goes as 7bit when it is ASCII
// with lines of at most 998 bytes, else as quoted-printable. Fails with ErrBadAddress for either
// address, ErrBadText for text that is not UTF-8 or a body over kMaxBody, ErrBadMessageId.
base::Result<std::string> compose(const Message& m);

// The pieces compose uses, public for their tests.

// text without control characters: CR, LF and TAB become a space, every other C0 control, DEL
// and C1 control (U+0080..U+009F) is dropped; then cut to at most max bytes at a character
// boundary. REQUIRES: text is valid UTF-8.
std::string clean_header_text(std::string_view text, size_t max = kMaxHeaderText);

// A header value for already cleaned text: the text itself when it is printable ASCII, holds no
// "=?" and fits in a line after a header name of name_length bytes; else RFC 2047 "B" encoded
// words of at most 75 characters, folded onto continuation lines ("\r\n ").
std::string encode_header_text(std::string_view cleaned, size_t name_length);

// The body with every line end (CRLF, CR or LF) made CRLF, ending in CRLF, with NUL and other
// control characters but TAB dropped.
std::string normalize_body(std::string_view body);

// Quoted-printable (RFC 2045) of CRLF-lined text: line ends kept, encoded lines at most 76
// characters with soft breaks, trailing blanks encoded.
std::string quoted_printable(std::string_view crlf_text);

// The RFC 5322 date, e.g. "Tue, 07 Nov 2023 09:05:03 +0000", in UTC.
std::string format_date(std::chrono::system_clock::time_point t);

// Whether s is valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace mail
