#pragma once
// A QR code drawn on the server (libqrencode), as the parts of an SVG: the secret it carries
// never leaves for an outside service.

#include <string>
#include <string_view>

#include "base/error.h"

namespace second_factor {

struct QrDrawing {
  int size = 0;      // modules per side, without the quiet zone
  std::string path;  // SVG path data: one "M x y h n v1 h-n z" rectangle per run of dark modules, offset
                     // by the 4-module quiet zone
};

// The QR code of text at error correction level M (runs of dark modules in a row as one rectangle). Fails when text is too long for a QR code.
base::Result<QrDrawing> draw_qr(std::string_view text);

// The quiet zone on each side, in modules.
inline constexpr int kQrQuietZone = 4;

}  // namespace second_factor
