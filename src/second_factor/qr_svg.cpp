/*
 * Encodes text with libqrencode at level M in 8-bit mode, then turns each row's dark modules into
 * SVG path rectangles, one per horizontal run, each shifted by the quiet zone.
 */
#include "second_factor/qr_svg.h"

#include <memory>

#include <qrencode.h>

namespace second_factor {
namespace {

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

base::Result<QrDrawing> draw_qr(std::string_view text) {
  if (text.size() > 1000) return base::Error::make("QR code: the text is too long");
  std::string copy(text);
  // The copy gives libqrencode a NUL-terminated string. Version 0 lets the library pick the
  // smallest symbol that fits, and the last argument 1 keeps letter case.
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return base::Error::make("QR code: libqrencode could not encode the text");
  QrDrawing out;
  out.size = code->width;
  // Runs of dark modules in a row become one rectangle: a few thousand characters at most.
  for (int y = 0; y < code->width; ++y) {
    int x = 0;
    while (x < code->width) {
      // Only bit 0 of a module byte is read: set is dark, clear is light.
      if (!(code->data[y * code->width + x] & 1)) {
        ++x;
        continue;
      }
      int start = x;
      while (x < code->width && (code->data[y * code->width + x] & 1)) ++x;
      // Example: on row 0, a run from x=2 up to x=5 adds "M6 4h3v1h-3z".
      out.path += "M" + std::to_string(start + kQrQuietZone) + " " + std::to_string(y + kQrQuietZone) + "h" +
                  std::to_string(x - start) + "v1h-" + std::to_string(x - start) + "z";
    }
  }
  return base::Result<QrDrawing>{std::move(out), {}};
}

}  // namespace second_factor
