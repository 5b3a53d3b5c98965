// Content types from the first bytes of a body, and from file name extensions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/mime.h"
#include "http/sniff.h"

namespace {

using namespace std::string_literals;

// detect_content_type looks only at the first 512 bytes: a 0x01 at index 512 is outside that
// window and the data stays text, while at index 511 it makes the data application/octet-stream. A
// known signature picks its listed type. Otherwise the data is text unless it holds a byte that
// marks binary data, and the escape byte in one case does not count as such. For HTML, leading
// whitespace is skipped, tag names match in any case, and a tag needs a terminating byte after its
// name.
TEST(HttpSniff, Signatures) {
  struct Case {
    std::string data;
    const char* type;
  };
  // Adjacent literals such as "\x00" "asm" split a hex escape from a following letter. A C++ hex
  // escape takes every hex digit that follows, so "\x00asm" would be read differently.
  const std::vector<Case> cases = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world", "text/plain; charset=utf-8"},
      {"caf\xc3\xa9 cr\xc3\xa8me", "text/plain; charset=utf-8"},
      {"\x01\x02\x03", "application/octet-stream"},
      {"text with a \x1b escape", "text/plain; charset=utf-8"},
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"\n\t <html>", "text/html; charset=utf-8"},
      {"<HtMl><bOdY>blah", "text/html; charset=utf-8"},
      {"<!-- comment -->", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<p", "text/plain; charset=utf-8"},       // a tag needs its terminating byte
      {"<pre>x", "text/plain; charset=utf-8"},  // "<p" followed by "r" is no tag of the list
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"BM....", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a...", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "mp42isom"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3"s, "video/webm"},
      {"wOF2....", "font/woff2"},
      {"wOFF....", "font/woff"},
      {"\x00\x01\x00\x00"s, "font/ttf"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      {std::string(34, '\x07') + "LP", "application/vnd.ms-fontobject"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
      {std::string(511, 'a') + "\x01", "application/octet-stream"},
  };
  // A case that fails prints its data raw, control bytes included.
  for (const Case& c : cases) EXPECT_EQ(http::detect_content_type(c.data), c.type) << c.data;
}

// content_type_by_extension matches in any case ("site.CSS"). It uses only the last extension, so
// "archive.tar.gz" is read by "gz" and "app.js.map" by "map". A dot only in a directory name, no
// dot at all, a trailing dot or an unlisted extension each give an empty string.
TEST(HttpMime, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"site.CSS", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.webp", "image/webp"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"font.woff2", "font/woff2"},
      {"archive.tar.gz", "application/gzip"},
      {"app.js.map", "application/json"},
      {"/static/dir.d/file", ""},
      {"README", ""},
      {"trailing.", ""},
      {"weird.extensionthatistoolong", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(http::content_type_by_extension(c.name), c.type) << c.name;
}

}  // namespace
