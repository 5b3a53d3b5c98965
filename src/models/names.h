#pragma once
// User names as the site stores and compares them. A name is kept in Unicode NFC; two names are
// the same name when their NFKC case folds are equal ("alice", "ALICE" and a full-width
// "ａlice" are one name), which the unique index on accounts.username_folded enforces.

#include <string>
#include <string_view>

#include "base/error.h"

namespace models {

// Why a name is refused, as the message shown under the form's field.
extern const char* const kNameNotUtf8;        // invalid UTF-8
extern const char* const kNameSpaceAtEnds;    // leading or trailing white space
extern const char* const kNameInvisible;      // control, format, invisible or unassigned characters

// The name in NFC when it can be a user name, else an error whose text is one of the messages
// above. Refused: invalid UTF-8; white space at either end; control characters, format
// characters (bidirectional overrides, zero-width spaces), other default-ignorable characters,
// line and paragraph separators, private-use, surrogate and unassigned code points; white
// space other than the plain space inside. Length and blankness are the caller's checks.
base::Result<std::string> normalize_username(std::string_view name);

// The NFKC case fold of name (ICU's NFKC_Casefold), the key that names are compared by. Text
// that ICU cannot read folds to itself.
std::string fold_username(std::string_view name);

}  // namespace models
