/*
 * Checks and normalizes user names with ICU. normalize_username first validates the UTF-8 and
 * converts the text to NFC. It then walks the NFC text one code point at a time, refusing white
 * space at either end and anything refused() rejects, so the checks apply to exactly the text that
 * is returned. fold_username gives the NFKC case-fold key that names are compared by.
 */
#include "models/names.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace models {

const char* const kNameNotUtf8 = "This field must be valid UTF-8 text";
const char* const kNameSpaceAtEnds = "This field cannot start or end with a space";
const char* const kNameInvisible = "This field cannot contain control or invisible characters";

namespace {

// U8_NEXT sets c negative on an ill-formed sequence, such as a truncated or overlong one, so one
// bad byte fails the whole string; empty input passes.
bool valid_utf8(std::string_view s) {
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

bool refused(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return true;
    default:
      break;
  }
  if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
  // Fillers that show as nothing without being default-ignorable.
  if (c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x2800) return true;
  // The plain space is allowed inside a name; every other Unicode white space, such as a no-break
  // space, is refused here.
  return c != ' ' && u_isUWhiteSpace(c);
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

base::Result<std::string> normalize_username(std::string_view name) {
  if (!valid_utf8(name)) return base::Error::make(kNameNotUtf8);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return base::Error::make("Unicode normalization is not available");
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  icu::UnicodeString normalized = nfc->normalize(u, status);
  if (U_FAILURE(status)) return base::Error::make("Unicode normalization failed");
  int32_t length = normalized.length();
  for (int32_t i = 0; i < length;) {
    UChar32 c = normalized.char32At(i);
    // Both the first and the last code point count as ends, and for a one-character name both
    // apply. U16_LENGTH steps over surrogate pairs, so i always stays on a code point boundary.
    bool at_end = i == 0 || i + U16_LENGTH(c) >= length;
    if (at_end && u_isUWhiteSpace(c)) return base::Error::make(kNameSpaceAtEnds);
    if (refused(c)) return base::Error::make(kNameInvisible);
    i += U16_LENGTH(c);
  }
  return {to_utf8(normalized), {}};
}

std::string fold_username(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_FAILURE(status)) return std::string(name);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  icu::UnicodeString folded = fold->normalize(u, status);
  if (U_FAILURE(status)) return std::string(name);
  return to_utf8(folded);
}

}  // namespace models
