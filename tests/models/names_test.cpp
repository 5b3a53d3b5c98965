// User names: what is refused, the stored form (NFC) and the folded key names are compared by.

#include <gtest/gtest.h>

#include <string>

#include "models/names.h"

namespace {

TEST(Names, RefusedNamesGetTheirFieldMessage) {
  struct Case {
    std::string name;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {"alice", nullptr},
      {"Ada Lovelace", nullptr},           // a space inside is fine
      {"Zoë", nullptr},
      {"alice ", models::kNameSpaceAtEnds},
      {" alice", models::kNameSpaceAtEnds},
      {"\xE3\x80\x80" "alice", models::kNameSpaceAtEnds},  // ideographic space
      {"al\tice", models::kNameInvisible},
      {"al\x7F" "ice", models::kNameInvisible},
      {"al\xC2\x85" "ice", models::kNameInvisible},           // NEL
      {"\xE2\x80\xAE" "ecila", models::kNameInvisible},        // right-to-left override
      {"al\xE2\x80\x8B" "ice", models::kNameInvisible},        // zero-width space
      {"al\xEF\xBB\xBF" "ice", models::kNameInvisible},        // zero-width no-break space
      {"al\xE2\x81\xA0" "ice", models::kNameInvisible},        // word joiner
      {"al\xE3\x85\xA4" "ice", models::kNameInvisible},        // Hangul filler
      {"al\xC2\xAD" "ice", models::kNameInvisible},            // soft hyphen
      {"a\xE2\x80\xA8" "b", models::kNameInvisible},           // line separator
      {"a\xEE\x80\x80" "b", models::kNameInvisible},           // private use
      {"al\xFF" "ice", models::kNameNotUtf8},
      {"\xC0\xAF", models::kNameNotUtf8},                     // overlong
      {"\xED\xA0\x80", models::kNameNotUtf8},                 // a surrogate
  };
  for (const Case& c : cases) {
    auto got = models::normalize_username(c.name);
    if (c.message == nullptr) {
      EXPECT_FALSE(got.err) << c.name << ": " << got.err.text();
    } else {
      EXPECT_EQ(got.err.text(), c.message) << c.name;
    }
  }
}

TEST(Names, StoredInNfcAndComparedByTheirFold) {
  // "e" + combining acute is stored as the one code point.
  auto composed = models::normalize_username("Jose\xCC\x81");
  ASSERT_FALSE(composed.err);
  EXPECT_EQ(composed.value, "Jos\xC3\xA9");

  const std::string alice = models::fold_username("alice");
  for (const char* same : {"ALICE", "Alice", "\xEF\xBD\x81lice", "\xEF\xBC\xA1LICE"})  // full-width a / A
    EXPECT_EQ(models::fold_username(same), alice) << same;
  EXPECT_EQ(models::fold_username("STRASSE"), models::fold_username("stra\xC3\x9F" "e"));
  EXPECT_NE(models::fold_username("alicia"), alice);
  EXPECT_EQ(models::fold_username("Jos\xC3\xA9"), models::fold_username("JOSE\xCC\x81"));
}

}  // namespace
