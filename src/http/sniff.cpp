/*
 * Guesses a content type from the first bytes of a body by trying signatures in a fixed order, the
 * first match winning. The HTML tags, the XML opener and the final plain-text test look at the
 * data after leading whitespace; every other signature must start at the first byte. The tables
 * pair a prefix, or a mask and pattern compared byte by byte, with the type to return. Data that
 * matches nothing and holds a byte plain text never holds is application/octet-stream.
 */
#include "http/sniff.h"

#include <array>
#include <cstdint>

namespace http {

namespace {

using namespace std::string_view_literals;

bool is_ws(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// An HTML tag or comment opener, compared without regard to ASCII case and followed by a blank
// or ">".
std::string_view match_html(std::string_view data, std::string_view sig) {
  // One byte past the signature must exist, since it is checked below.
  if (data.size() < sig.size() + 1) return {};
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char s = static_cast<unsigned char>(sig[i]);
    unsigned char d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 folds an ASCII lowercase data byte to uppercase wherever the signature has
    // a letter, so "<html " matches "<HTML".
    if (s >= 'A' && s <= 'Z') d &= 0xDF;
    if (s != d) return {};
  }
  char next = data[sig.size()];
  // So "<p>" matches "<P" but "<pre>" does not; "<BODY>" fails "<B" here and then matches "<BODY".
  if (next != ' ' && next != '>') return {};
  return "text/html; charset=utf-8";
}

// pattern must equal data & mask, byte by byte.
bool match_masked(std::string_view data, std::string_view mask, std::string_view pattern) {
  // A zero mask byte accepts any data byte at that position, but the position must still be
  // present; mask must be at least as long as pattern.
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  return true;
}

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

// mask and pattern have equal lengths in every table here.
struct Masked {
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
};

constexpr std::array<std::string_view, 17> kHtml{
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
    "<DIV"sv,           "<FONT"sv, "<TABLE"sv, "<A"sv,     "<STYLE"sv,  "<TITLE"sv,
    "<B"sv,             "<BODY"sv, "<BR"sv,    "<P"sv,     "<!--"sv,
};

// Checked in this order, after the HTML and XML signatures.
constexpr std::array<Masked, 4> kDocuments{{
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, "application/pdf"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, "application/postscript"sv},
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"sv},
}};

constexpr Masked kUtf8Bom{"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"sv};

// Images, then audio and video, in the order the algorithm prescribes.
constexpr std::array<Masked, 15> kMedia{{
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {"\xFF\xFF"sv, "BM"sv, "image/bmp"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, "image/gif"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, "image/gif"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00" "WEBPVP"sv, "image/webp"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, "image/jpeg"sv},
    {"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv,
     "audio/aiff"sv},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"sv},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv,
     "video/avi"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "WAVE"sv,
     "audio/wave"sv},
}};

// Matched as an exact prefix, after the MP4 test and before the embedded-OpenType one.
constexpr Exact kWebm{"\x1A\x45\xDF\xA3"sv, "video/webm"sv};

// After the MP4, WebM and embedded-OpenType checks.
constexpr std::array<Exact, 10> kFontsAndArchives{{
    {"\x00\x01\x00\x00"sv, "font/ttf"sv},
    {"OTTO"sv, "font/otf"sv},
    {"ttcf"sv, "font/collection"sv},
    {"wOFF"sv, "font/woff"sv},
    {"wOF2"sv, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    {"\x00" "asm"sv, "application/wasm"sv},
}};

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool is_mp4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = 0;
  // The first four bytes, read big-endian, give the box length; the whole box must lie within data
  // and be a multiple of four.
  for (int i = 0; i < 4; ++i) box = (box << 8) | static_cast<unsigned char>(data[i]);
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, from offset 8 to the box end; with a box of 24, offsets 8, 16 and
  // 20 are checked for a leading "mp4".
  for (size_t at = 8; at < box; at += 4) {
    if (at == 12) continue;  // the major brand's version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Embedded OpenType: 34 bytes of anything, then "LP".
bool is_font_object(std::string_view data) {
  return data.size() >= 36 && data[34] == 'L' && data[35] == 'P';
}

// No byte that plain text never holds (controls other than the usual whitespace and ESC).
bool is_text(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return false;
  }
  return true;
}

}  // namespace

std::string detect_content_type(std::string_view data) {
  // Only the first kSniffLength bytes count.
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  size_t first = 0;
  while (first < data.size() && is_ws(static_cast<unsigned char>(data[first]))) ++first;
  const std::string_view trimmed = data.substr(first);

  for (std::string_view sig : kHtml) {
    std::string_view type = match_html(trimmed, sig);
    if (!type.empty()) return std::string(type);
  }
  if (match_masked(trimmed, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv)) return "text/xml; charset=utf-8";
  // These use data untouched, so whitespace before "%PDF-" stops the match.
  for (const Masked& m : kDocuments)
    if (match_masked(data, m.mask, m.pattern)) return std::string(m.type);
  if (match_masked(data, kUtf8Bom.mask, kUtf8Bom.pattern)) return std::string(kUtf8Bom.type);
  for (const Masked& m : kMedia)
    if (match_masked(data, m.mask, m.pattern)) return std::string(m.type);
  if (is_mp4(data)) return "video/mp4";
  if (data.starts_with(kWebm.prefix)) return std::string(kWebm.type);
  if (is_font_object(data)) return "application/vnd.ms-fontobject";
  for (const Exact& e : kFontsAndArchives)
    if (data.starts_with(e.prefix)) return std::string(e.type);
  // Empty or all-whitespace data matches no signature and reaches here with an empty trimmed view,
  // so it is plain text.
  if (is_text(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace http
