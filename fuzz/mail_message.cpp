// Outgoing mail: the MAIL_FROM mailbox, plain addresses, and the composed message text.
//
// Input: a byte choosing how the sender is given, then lines: the sender (a mailbox as
// MAIL_FROM is written, or a display name), the recipient's address, the subject, the message
// id, and the rest is the body.
//
// Whatever the fields hold, a composed message has exactly the fixed header lines, each ended
// by CRLF, then an empty line; no bare CR or LF anywhere.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "mail/message.h"

namespace {

constexpr std::array<std::string_view, 9> kHeaderNames = {
    "Date",         "From",
    "To",           "Subject",
    "Message-ID",   "MIME-Version",
    "Content-Type", "Content-Transfer-Encoding",
    "Auto-Submitted"};

// Every CR is followed by LF and every LF follows a CR.
bool crlf_only(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}

// The header of a composed message is the fixed set of fields, in order, each on its line or
// folded onto continuation lines (which start with a blank), ended by an empty line.
void check_header(std::string_view text) {
  size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) fuzz::fail("a message without the empty line after its header");
  std::string_view header = text.substr(0, end + 2);
  size_t field = 0;
  while (!header.empty()) {
    size_t eol = header.find("\r\n");
    std::string_view line = header.substr(0, eol);
    header.remove_prefix(eol + 2);
    if (line.empty()) fuzz::fail("an empty line inside the header");
    for (unsigned char c : line)
      if (c < 0x20 || c == 0x7f) fuzz::fail("a control byte in a header line");
    if (line[0] == ' ' || line[0] == '\t') {
      if (field == 0) fuzz::fail("a continuation line before the first field");
      continue;
    }
    if (field == kHeaderNames.size()) fuzz::fail("a header line past the fixed set");
    std::string_view name = kHeaderNames[field++];
    if (line.substr(0, name.size()) != name || line.substr(name.size(), 2) != ": ")
      fuzz::fail("a header line that is not the next field of the fixed set");
  }
  if (field != kHeaderNames.size()) fuzz::fail("a header missing a field of the fixed set");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  std::string_view sender = in.line();
  std::string_view to = in.line();
  std::string_view subject = in.line();
  std::string_view message_id = in.line();
  std::string_view body = in.rest();

  // The parsed mailbox keeps an address that passes the check.
  base::Result<mail::Mailbox> parsed = mail::parse_mailbox(sender);
  if (!parsed.err && mail::check_address(parsed.value.address))
    fuzz::fail("parse_mailbox accepted an address check_address refuses");
  if (!mail::check_address(to) && to.size() > mail::kMaxAddress)
    fuzz::fail("check_address accepted an address over the bound");

  mail::Message m;
  if (mode & 1) {
    m.from = parsed.err ? mail::Mailbox{"", "site@example.com"} : parsed.value;
  } else {
    m.from = mail::Mailbox{std::string(sender), "site@example.com"};
  }
  m.to = std::string(to);
  m.subject = std::string(subject);
  m.message_id = std::string(message_id);
  m.body = std::string(body);
  m.date = std::chrono::system_clock::time_point{} +
           std::chrono::seconds(static_cast<int64_t>(mode) * 86'400 * 97);

  base::Result<std::string> text = mail::compose(m);
  if (text.err) {
    if (!text.value.empty()) fuzz::fail("a failed compose with text");
    return 0;
  }
  if (!crlf_only(text.value)) fuzz::fail("a line end that is not CRLF");
  if (text.value.size() < 2 || text.value.substr(text.value.size() - 2) != "\r\n")
    fuzz::fail("a message not ended by CRLF");
  check_header(text.value);

  // The pieces on their own.
  std::string cleaned = mail::clean_header_text(subject.size() <= 4096 && mail::valid_utf8(subject)
                                                    ? subject
                                                    : std::string_view());
  if (cleaned.size() > mail::kMaxHeaderText) fuzz::fail("cleaned header text over the bound");
  std::string encoded = mail::encode_header_text(cleaned, mode % 40);
  if (!crlf_only(encoded)) fuzz::fail("encoded header text with a bare CR or LF");
  for (size_t at = encoded.find("\r\n"); at != std::string::npos; at = encoded.find("\r\n", at + 2))
    if (at + 2 >= encoded.size() || encoded[at + 2] != ' ')
      fuzz::fail("encoded header text with a line that is not a continuation");
  return 0;
}
