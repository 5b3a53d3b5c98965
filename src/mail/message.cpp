/*
 * Builds the text of a plain-text mail for SMTP. Address and message-id checks rest on dot_atoms
 * and domain_ok. UTF-8 checking and header cleaning rest on utf8_length_at. compose validates the
 * Message first, normalizes the body to CRLF lines and then writes the header. Display names and
 * subjects are cleaned and then quoted or turned into RFC 2047 "B" words. The body is sent as 7bit
 * or as quoted-printable.
 */
#include "mail/message.h"

#include <time.h>

#include <array>
#include <cstdio>

#include "base/encoding.h"

namespace mail {

const base::Error ErrBadAddress = base::Error::make("mail: not a usable e-mail address");
const base::Error ErrBadText = base::Error::make("mail: text is not valid UTF-8 or too long");
const base::Error ErrBadMessageId = base::Error::make("mail: malformed message id");

namespace {

// The longest local part (before "@") that check_address accepts.
constexpr size_t kMaxLocalPart = 64;
// RFC 5322: a line is at most 998 characters without its CRLF.
constexpr size_t kMaxLine = 998;
// What a folded header line aims at.
constexpr size_t kLineGoal = 78;

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// atext of RFC 5322: what a local part may hold without quotes.
bool is_atext(unsigned char c) {
  if (is_alnum(c)) return true;
  for (char s : std::string_view("!#$%&'*+-/=?^_`{|}~"))
    if (c == static_cast<unsigned char>(s)) return true;
  return false;
}

// Dot-separated non-empty pieces whose characters all pass ok.
template <typename Pred>
bool dot_atoms(std::string_view s, Pred ok) {
  // An empty piece would show up as a leading, trailing or doubled dot. These three checks
  // together refuse all of them.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char ch : s) {
    if (ch == '.') {
      if (prev == '.') return false;
    } else if (!ok(static_cast<unsigned char>(ch))) {
      return false;
    }
    prev = ch;
  }
  return true;
}

bool domain_ok(std::string_view d) {
  // A bare host such as "localhost" is refused. At least two labels are required.
  if (d.find('.') == std::string_view::npos) return false;
  if (!dot_atoms(d, [](unsigned char c) { return is_alnum(c) || c == '-'; })) return false;
  // A label neither starts nor ends with a hyphen.
  size_t start = 0;
  // The loop runs once per label. After the last label, start becomes d.size() + 1 and the loop
  // ends. dot_atoms already guaranteed that labels are non-empty, so front and back are safe.
  while (start <= d.size()) {
    size_t end = d.find('.', start);
    if (end == std::string_view::npos) end = d.size();
    std::string_view label = d.substr(start, end - start);
    if (label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    start = end + 1;
  }
  return true;
}

// The length of the UTF-8 sequence that starts at s[i], or 0 when none valid starts there.
size_t utf8_length_at(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, so two-byte sequences begin
  // at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut short by the end of s counts as invalid. For example, a lone 0xE2 at the end
  // gives 0.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

bool printable_ascii(std::string_view s) {
  for (char ch : s)
    if (ch < 0x20 || ch > 0x7E) return false;
  return true;
}

std::string b_word(std::string_view bytes) {
  // Adds back the padding that the raw encoder leaves out. Two input bytes give three characters
  // plus one "=".
  std::string b64 = base::base64_raw_std_encode(bytes);
  while (b64.size() % 4) b64 += '=';
  return "=?UTF-8?B?" + b64 + "?=";
}

bool message_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  size_t at = id.find('@');
  // Exactly one "@" must appear. A second one after the first is refused.
  if (at == std::string_view::npos || id.find('@', at + 1) != std::string_view::npos) return false;
  return dot_atoms(id.substr(0, at), is_atext) && domain_ok(id.substr(at + 1));
}

// A display name as a phrase: a quoted string when plain ASCII, else encoded words.
std::string display_name(std::string_view cleaned, size_t name_length) {
  // The quoted form is used only while the header name, the quotes and the text stay under half of
  // kLineGoal, which leaves room for the address. Text containing "=?" is never quoted, so it
  // cannot be read as an encoded word.
  if (printable_ascii(cleaned) && cleaned.find("=?") == std::string_view::npos &&
      name_length + cleaned.size() + 2 < kLineGoal / 2) {
    std::string q = "\"";
    for (char ch : cleaned) {
      // Backslash-escapes quotes and backslashes. For example, a"b becomes "a\"b".
      if (ch == '"' || ch == '\\') q += '\\';
      q += ch;
    }
    return q + "\"";
  }
  // Encoded words are not allowed inside quotes; they stand alone as the phrase.
  return encode_header_text(cleaned, ~size_t{0});
}

std::string mailbox_header(const Mailbox& m, size_t name_length) {
  std::string name = clean_header_text(m.name);
  if (name.empty()) return m.address;
  std::string phrase = display_name(name, name_length);
  // The address goes on a line of its own when the phrase was folded or is long.
  bool fold = phrase.find('\n') != std::string::npos || name_length + phrase.size() + m.address.size() + 3 > kLineGoal;
  return phrase + (fold ? "\r\n <" : " <") + m.address + ">";
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_length_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

base::Error check_address(std::string_view a) {
  // Three bytes is the shortest possible form, "a@b". The domain rules below still refuse it for
  // lacking a dot.
  if (a.size() < 3 || a.size() > kMaxAddress) return ErrBadAddress;
  size_t at = a.find('@');
  if (at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos) return ErrBadAddress;
  std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  if (local.size() > kMaxLocalPart || !dot_atoms(local, is_atext)) return ErrBadAddress;
  if (!domain_ok(domain)) return ErrBadAddress;
  return {};
}

base::Result<Mailbox> parse_mailbox(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  text = trim(text);
  Mailbox m;
  // A trailing ">" marks the "Name <address>" form. The last "<" opens the address, so any "<"
  // inside the name is kept in the name.
  if (!text.empty() && text.back() == '>') {
    size_t open = text.rfind('<');
    if (open == std::string_view::npos) return ErrBadAddress;
    std::string_view name = trim(text.substr(0, open));
    // The quotes are removed but escapes inside them are not decoded. mailbox_header cleans the
    // name again when it is written out.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (!valid_utf8(name)) return ErrBadText;
    m.name = std::string(name);
    // Takes the bytes between "<" and the final ">".
    text = text.substr(open + 1, text.size() - open - 2);
  }
  if (base::Error e = check_address(text)) return e;
  m.address = std::string(text);
  return {std::move(m), {}};
}

std::string clean_header_text(std::string_view text, size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max));
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_length_at(text, i);
    // Advancing by one byte keeps the loop moving. The byte itself is then dropped by the
    // stray-byte rule below.
    if (n == 0) n = 1;  // not expected (REQUIRES valid UTF-8): the byte is dropped below
    std::string_view ch = text.substr(i, n);
    i += n;
    unsigned char c0 = static_cast<unsigned char>(ch[0]);
    std::string_view keep = ch;
    if (c0 == '\r' || c0 == '\n' || c0 == '\t') {
      keep = " ";
    } else if (c0 < 0x20 || c0 == 0x7F) {
      continue;
    } else if (n == 1 && c0 >= 0x80) {
      continue;  // a stray byte
    } else if (n == 2 && c0 == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0) {
      continue;  // U+0080..U+009F
    }
    // The text is cut before the first piece that would pass max, so a multi-byte character is
    // never split.
    if (out.size() + keep.size() > max) break;
    out += keep;
  }
  return out;
}

std::string encode_header_text(std::string_view cleaned, size_t name_length) {
  // name_length plus ": " plus the text must fit in 78 characters. For "Subject" (7), that allows
  // up to 69 bytes to go out unencoded.
  if (printable_ascii(cleaned) && cleaned.find("=?") == std::string_view::npos &&
      name_length + 2 + cleaned.size() <= kLineGoal)
    return std::string(cleaned);
  // 45 bytes make 60 base64 characters: with "=?UTF-8?B?" and "?=" a word of 72.
  constexpr size_t kChunk = 45;
  std::string out;
  size_t start = 0;
  while (start < cleaned.size()) {
    size_t end = start;
    while (end < cleaned.size()) {
      size_t n = utf8_length_at(cleaned, end);
      if (n == 0) n = 1;
      // Chunks end only at character boundaries. If a 3-byte character would bring a chunk from 44
      // to 47 bytes, it starts the next word instead.
      if (end + n - start > kChunk) break;
      end += n;
    }
    // Every word after the first goes on its own continuation line.
    if (!out.empty()) out += "\r\n ";
    out += b_word(cleaned.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string normalize_body(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32 + 2);
  for (size_t i = 0; i < body.size(); ++i) {
    char ch = body[i];
    if (ch == '\r') {
      out += "\r\n";
      // CRLF and a lone CR both become one CRLF. For example, "a\r\nb\rc\n" becomes
      // "a\r\nb\r\nc\r\n".
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else if (ch == '\n') {
      out += "\r\n";
    } else if ((ch >= 0 && ch < 0x20 && ch != '\t') || ch == 0x7F) {
      continue;
    } else {
      out += ch;
    }
  }
  // The result always ends in CRLF. An empty body gives just "\r\n".
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

std::string quoted_printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr size_t kMaxEncoded = 76;
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    bool has_crlf = end != std::string_view::npos;
    if (!has_crlf) end = text.size();
    std::string_view line = text.substr(start, end - start);
    size_t col = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      bool last = i + 1 == line.size();
      std::string piece;
      // A blank or tab is kept only when more characters follow it on the line. At the line's end
      // it is written as "=20" or "=09".
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        piece.assign(1, static_cast<char>(c));
      } else {
        piece = {'=', kHex[c >> 4], kHex[c & 15]};
      }
      // Room for the piece plus a soft break "=" unless this is the line's last piece.
      size_t need = piece.size() + (last ? 0 : 1);
      // For example, at column 74 a piece "=C3" that is not last needs 4 columns, which would
      // reach 78. A soft line break is written first.
      if (col + need > kMaxEncoded) {
        out += "=\r\n";
        col = 0;
      }
      out += piece;
      col += piece.size();
    }
    // Text that does not end in CRLF gets none added after its last line.
    if (has_crlf) out += "\r\n";
    start = end + (has_crlf ? 2 : 0);
  }
  return out;
}

std::string format_date(std::chrono::system_clock::time_point t) {
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  // The % 7 and % 12 keep the table index in range whatever gmtime_r left in tm.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

base::Result<std::string> compose(const Message& m) {
  // The header writes the To address raw. Passing check_address keeps CR, LF and other bytes that
  // could break the header out of it.
  if (check_address(m.from.address) || check_address(m.to)) return ErrBadAddress;
  if (!valid_utf8(m.from.name) || !valid_utf8(m.subject) || !valid_utf8(m.body) || m.body.size() > kMaxBody)
    return ErrBadText;
  if (!message_id_ok(m.message_id)) return ErrBadMessageId;

  std::string body = normalize_body(m.body);
  // 7bit: ASCII only, every line within the limit.
  bool plain = true;
  size_t line_start = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (static_cast<unsigned char>(body[i]) >= 0x80) plain = false;
    if (body[i] == '\r') {
      // In the normalized body, every CR starts a CRLF, so i - line_start is the length of the
      // line just ended. line_start = i + 2 skips past the LF. Since the body ends in CRLF, the
      // last line is checked too.
      if (i - line_start > kMaxLine) plain = false;
      line_start = i + 2;
    }
  }

  std::string out;
  out.reserve(body.size() + 512);
  auto header = [&](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  header("Date", format_date(m.date));
  // 4 and 7 below are the lengths of "From" and "Subject". They are used when deciding whether a
  // value fits on the header line.
  header("From", mailbox_header(m.from, 4));
  header("To", m.to);
  header("Subject", encode_header_text(clean_header_text(m.subject), 7));
  header("Message-ID", "<" + m.message_id + ">");
  header("MIME-Version", "1.0");
  header("Content-Type", "text/plain; charset=utf-8");
  header("Content-Transfer-Encoding", plain ? "7bit" : "quoted-printable");
  // Asks auto-responders (vacation notices) not to answer.
  header("Auto-Submitted", "auto-generated");
  out += "\r\n";
  // quoted_printable keeps the CRLF line ends that normalize_body produced.
  out += plain ? body : quoted_printable(body);
  return {std::move(out), {}};
}

}  // namespace mail
