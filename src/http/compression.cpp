/*
 * Names the content codings, decides from a Content-Type whether a body is worth compressing,
 * makes the gzip and Brotli forms of a whole body in one call each, and picks a coding from
 * Accept-Encoding. Both compressors write into a buffer sized by the library's worst-case bound
 * and return nullopt unless the result is strictly smaller, so a caller can keep an empty string
 * when nothing is gained. preferred_coding splits the header into elements and leaves each
 * element's parameters to quality.
 */
#include "http/compression.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdint>

#include "base/strings.h"

namespace http {

std::string_view coding_name(Coding c) {
  switch (c) {
    case Coding::gzip:
      return "gzip";
    case Coding::br:
      return "br";
    case Coding::identity:
      break;
  }
  return "";
}

bool compressible(std::string_view content_type) {
  // Only the media type before any parameter counts, trimmed and lowered: "Text/HTML;
  // charset=utf-8" becomes "text/html".
  std::string_view type = content_type.substr(0, content_type.find(';'));
  type = base::trim(type);
  std::string lowered = base::ascii_lower(type);
  if (lowered.starts_with("text/")) return true;
  for (std::string_view t : {"application/javascript", "application/json", "application/xml",
                             "application/manifest+json", "image/svg+xml", "application/wasm"})
    if (lowered == t) return true;
  // Structured suffixes such as "application/ld+json" or "application/rss+xml" count as JSON and
  // XML.
  return lowered.ends_with("+json") || lowered.ends_with("+xml");
}

std::optional<std::string> gzip_compress(std::string_view body) {
  z_stream z{};
  // 15 window bits + 16: a gzip wrapper; level 9, made once per file version.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound is the most output one Z_FINISH call can produce, so a single deflate suffices.
  std::string out(deflateBound(&z, static_cast<uLong>(body.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  // A result no smaller than the input is dropped; an empty body, for one, still gets a gzip
  // header and trailer.
  if (rc != Z_STREAM_END || written >= body.size()) return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::string> brotli_compress(std::string_view body) {
  size_t size = BrotliEncoderMaxCompressedSize(body.size());
  // Zero means no bound could be given, so nothing is attempted.
  if (size == 0) return std::nullopt;
  std::string out(size, '\0');
  // Quality 9 of 11: near the best for text this small, at a small part of 11's time.
  if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, body.size(),
                             reinterpret_cast<const uint8_t*>(body.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  // size held the buffer's capacity going in and holds the encoded length coming out.
  if (size >= body.size()) return std::nullopt;
  out.resize(size);
  return out;
}

namespace {

// The q-value of one element's parameters ("q=0.5"); 1 when absent, -1 when unreadable.
double quality(std::string_view params) {
  // Parameters other than q are skipped, and a later q overwrites an earlier one. "q=0.5" gives
  // 0.5, "q=1.000" gives 1, "q=0.1234" is longer than five bytes and gives -1.
  double q = 1;
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = base::trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = p.substr(2);
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (v.empty() || (v[0] != '0' && v[0] != '1') || v.size() > 5) return -1;
    q = v[0] - '0';
    if (v.size() > 1) {
      if (v[1] != '.') return -1;
      double scale = 0.1;
      for (char c : v.substr(2)) {
        if (c < '0' || c > '9') return -1;
        q += (c - '0') * scale;
        scale /= 10;
      }
    }
    // Catches "1.5" or "1.001": a leading 1 with any nonzero decimal goes past 1.
    if (q > 1) return -1;
  }
  return q;
}

}  // namespace

Coding preferred_coding(std::string_view accept_encoding, bool have_br, bool have_gzip) {
  // -1 means not named in the header; 0 means named and refused.
  double q_br = -1, q_gzip = -1, q_any = -1;
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view element = base::trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (element.empty()) continue;
    size_t semi = element.find(';');
    std::string name = base::ascii_lower(base::trim(element.substr(0, semi)));
    double q = quality(semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
    // One unreadable q-value makes the whole header count as absent.
    if (q < 0) return Coding::identity;
    if (name == "br") q_br = q;
    else if (name == "gzip" || name == "x-gzip") q_gzip = q;
    else if (name == "*") q_any = q;
  }
  // "*" stands only for codings not named themselves: "br;q=0, *" leaves br refused.
  if (q_br < 0) q_br = q_any;
  if (q_gzip < 0) q_gzip = q_any;
  if (!have_br) q_br = -1;
  if (!have_gzip) q_gzip = -1;
  // A q of 0 refuses; ties go to Brotli. "gzip, br;q=0.8" with both available gives gzip, since 1
  // > 0.8.
  if (q_br > 0 && q_br >= q_gzip) return Coding::br;
  if (q_gzip > 0) return Coding::gzip;
  return Coding::identity;
}

}  // namespace http
