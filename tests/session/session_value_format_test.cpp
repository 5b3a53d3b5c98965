/*
 * Checks the binary form of SessionValues written by serialize_values and read by
 * deserialize_values. Known maps must give exact bytes in both directions, and the account-id
 * range must survive at both int32 ends. Malformed or non-canonical input must be refused with a
 * message and empty values. A mutation test then requires that any input the reader accepts is
 * byte for byte what the writer would produce, so each values map has exactly one accepted
 * encoding.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "session/value_format.h"

namespace session {
namespace {

// Builds a byte string from small integers so the tables can mix raw bytes and characters. Values
// above 127 are narrowed into char.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

TEST(SessionValueFormat, KnownEncodings) {
  struct Case {
    SessionValues values;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {{}, bytes({1, 0})},
      {{{"id", SessionValue::plain(0)}}, bytes({1, 1, 2, 'i', 'd', 1, 0})},
      {{{"id", SessionValue::account(0)}}, bytes({1, 1, 2, 'i', 'd', 2, 0})},
      {{{"id", SessionValue::account(-1)}}, bytes({1, 1, 2, 'i', 'd', 2, 1})},
      {{{"id", SessionValue::account(64)}}, bytes({1, 1, 2, 'i', 'd', 2, 0x80, 0x01})},
      {{{"", SessionValue::plain(1)}, {"a", SessionValue::plain(-2)}}, bytes({1, 2, 0, 1, 2, 1, 'a', 1, 3})},
      {{{"id", SessionValue::plain(std::numeric_limits<int64_t>::min())}},
       bytes({1, 1, 2, 'i', 'd', 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
  };
  // Each case is checked both ways, so a change to the writer that the reader would still accept
  // is caught as well.
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_values(c.values), c.encoded);
    auto r = deserialize_values(c.encoded);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, c.values);
  }
}

TEST(SessionValueFormat, RejectsMalformedInput) {
  struct Case {
    std::string label;
    std::string input;
  };
  // The labels name the rule each input breaks. Beyond truncation, the reader must refuse numbers
  // longer than needed, kinds other than the two known ones, repeated or unsorted keys, account
  // numbers outside 32 bits and leftover bytes.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"unknown version", bytes({2, 0})},
      {"version only", bytes({1})},
      {"count truncated", bytes({1, 0x80})},
      {"count not shortest", bytes({1, 0x80, 0x00})},
      {"count beyond the input", bytes({1, 2, 2, 'i', 'd', 1, 0})},
      {"count huge", bytes({1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"count overflows 64 bits", bytes({1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02})},
      {"count eleven groups", bytes({1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})},
      {"key runs past the end", bytes({1, 1, 9, 'i', 'd', 1, 0})},
      {"key length huge", bytes({1, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 1, 0})},
      {"kind missing", bytes({1, 1, 2, 'i', 'd'})},
      {"kind zero", bytes({1, 1, 2, 'i', 'd', 0, 0})},
      {"kind three", bytes({1, 1, 2, 'i', 'd', 3, 0})},
      {"number missing", bytes({1, 1, 2, 'i', 'd', 1})},
      {"number truncated", bytes({1, 1, 2, 'i', 'd', 1, 0x80})},
      {"number not shortest", bytes({1, 1, 2, 'i', 'd', 1, 0x81, 0x00})},
      {"account above 32 bits", bytes({1, 1, 2, 'i', 'd', 2, 0x80, 0x80, 0x80, 0x80, 0x10})},
      {"account below 32 bits", bytes({1, 1, 2, 'i', 'd', 2, 0x81, 0x80, 0x80, 0x80, 0x10})},
      {"keys repeated", bytes({1, 2, 1, 'a', 1, 0, 1, 'a', 1, 0})},
      {"keys out of order", bytes({1, 2, 1, 'b', 1, 0, 1, 'a', 1, 0})},
      {"trailing byte", bytes({1, 0, 0})},
      {"trailing after entry", bytes({1, 1, 2, 'i', 'd', 1, 0, 0})},
  };
  for (const Case& c : cases) {
    auto r = deserialize_values(c.input);
    // A rejection must also clear the values and give a message, so a caller never sees a
    // half-read map.
    EXPECT_TRUE(r.err) << c.label;
    EXPECT_TRUE(r.value.empty()) << c.label;
    EXPECT_FALSE(r.err.text().empty()) << c.label;
  }
}

// The account-id range is inclusive at both ends.
TEST(SessionValueFormat, AccountIdLimitsRoundTrip) {
  for (int32_t id : {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    const SessionValues values = {{"id", SessionValue::account(id)}};
    auto r = deserialize_values(serialize_values(values));
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, values);
  }
}

// Mutated encodings either fail or decode to values whose encoding is exactly the input: one
// text per values map, and no input crashes the reader.
TEST(SessionValueFormat, MutationsFailOrAreCanonical) {
  std::mt19937_64 rng(7);
  const std::string seed = serialize_values({{"", SessionValue::plain(-300)},
                                             {"id", SessionValue::account(123456)},
                                             {"z\xff", SessionValue::plain(1LL << 40)}});
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input = seed;
    // Makes one to three edits per input: overwrite a byte, insert a random byte, or delete one
    // while more than one byte remains.
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
      switch (rng() % 3) {
        case 0: input[rng() % input.size()] = static_cast<char>(rng()); break;
        case 1: input.insert(input.begin() + static_cast<long>(rng() % (input.size() + 1)), static_cast<char>(rng())); break;
        default: if (input.size() > 1) input.erase(rng() % input.size(), 1);
      }
    }
    auto r = deserialize_values(input);
    if (!r.err) {
      ++accepted;
      // Re-serialising an accepted input must reproduce it exactly; a difference would mean two
      // texts decode to the same values.
      EXPECT_EQ(serialize_values(r.value), input);
    }
  }
  // Requires at least one accepted mutation, so the canonical check above actually ran.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace session
