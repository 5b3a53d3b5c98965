/*
 * Tests SignedCookieCodec, which turns SessionValues into a signed cookie value and back. To
 * encode, the values are serialised and base64url-encoded, then prefixed with a decimal signing
 * time and a bar. HMAC-SHA256 over the cookie name, a bar and that text is appended, and the whole
 * is base64url-encoded again. The tests require that decoding checks the key first, then the
 * length, then the outer base64, and that it checks the MAC before the age. The envelope helpers
 * build the same form by hand so each failure can be forged exactly, and every call passes a fixed
 * now so age checks are repeatable.
 */
#include "session/signed_cookie_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "envelope.h"
#include "session/value_format.h"

namespace session {
namespace {

using session_test::hmac_sha256;
using session_test::signed_envelope;

constexpr std::string_view kKey = "a session key of thirty-two byte";
// Passed as the current time to every encode and decode, so signing times and ages are fixed
// numbers rather than clock reads.
constexpr int64_t kNow = 1700000000;

// Sets only the key and max age. The default of 0 means age never rejects, and the other fields
// keep the codec's defaults, including the 4096-character limit.
SignedCookieCodec codec(int64_t max_age = 0) {
  SignedCookieCodec c;
  c.key = std::string(kKey);
  c.max_age = max_age;
  return c;
}

// The inner part V of the envelope, built the way the codec builds it, for tests that forge
// envelopes around real values.
std::string inner(const SessionValues& values) {
  return base::base64url_encode(serialize_values(values));
}

std::string encode(const SignedCookieCodec& c, std::string_view name, const SessionValues& values,
                   int64_t now = kNow) {
  auto r = c.encode_cookie_value(name, values, now);
  EXPECT_FALSE(r.err) << r.err.text();
  return r.value;
}

const SessionValues kSignedIn = {{"id", SessionValue::account(42)}};

// ---- Round trips -------------------------------------------------------------------------

TEST(SignedCookieCodecRoundTrip, ValuesSurviveWithTheirKinds) {
  // A key holding a NUL, a bar and a non-ASCII byte shows that map keys are length-counted bytes,
  // not C strings.
  const std::string binary_key("k\0|\xff", 4);
  const std::vector<SessionValues> cases = {
      {},
      {{"id", SessionValue::account(42)}},
      {{"id", SessionValue::plain(0)}},
      {{"id", SessionValue::account(0)}},
      {{"id", SessionValue::account(std::numeric_limits<int32_t>::min())}},
      {{"id", SessionValue::account(std::numeric_limits<int32_t>::max())}},
      {{"id", SessionValue::plain(std::numeric_limits<int64_t>::min())}},
      {{"id", SessionValue::plain(std::numeric_limits<int64_t>::max())}},
      {{"", SessionValue::plain(-1)}, {binary_key, SessionValue::account(-7)}, {"z", SessionValue::plain(1)}},
  };
  const SignedCookieCodec c = codec();
  for (const SessionValues& values : cases) {
    auto decoded = c.decode_cookie_value("id", encode(c, "id", values));
    ASSERT_FALSE(decoded.err) << decoded.err.text();
    EXPECT_EQ(decoded.value, values);
  }
}

TEST(SignedCookieCodecRoundTrip, AccountIdAndPlainIntegerWithTheSameNumberStayApart) {
  const SignedCookieCodec c = codec();
  const std::string account = encode(c, "id", {{"id", SessionValue::account(7)}});
  const std::string plain = encode(c, "id", {{"id", SessionValue::plain(7)}});
  // The kind is part of the encoding, so equal numbers of different kinds give different cookies.
  EXPECT_NE(account, plain);
  auto a = c.decode_cookie_value("id", account);
  auto p = c.decode_cookie_value("id", plain);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(p.err);
  EXPECT_TRUE(a.value.at("id").is_account_id());
  EXPECT_FALSE(p.value.at("id").is_account_id());
  EXPECT_EQ(a.value.at("id").number, 7);
  EXPECT_EQ(p.value.at("id").number, 7);
}

// The exact envelope: base64url(T "|" V "|" HMAC(key, N "|" T "|" V)).
TEST(SignedCookieCodecEnvelope, IsTimeValueAndMacSignedWithTheName) {
  const std::string cookie = encode(codec(), "id", kSignedIn, kNow);
  auto outer = base::base64url_decode(cookie);
  ASSERT_FALSE(outer.err);
  const std::string t = std::to_string(kNow);
  const std::string v = inner(kSignedIn);
  const std::string signed_part = t + "|" + v;
  // Rebuilding the envelope independently pins the layout. Changing the separator, the order of
  // the parts or what the MAC covers breaks this equality.
  EXPECT_EQ(outer.value, signed_part + "|" + hmac_sha256(kKey, "id|" + signed_part));
  EXPECT_EQ(cookie, signed_envelope(kKey, "id", t, v));
}

// The MAC is raw bytes and may hold "|": only the first two bars split the parts.
TEST(SignedCookieCodecEnvelope, MacHoldingBarsStillVerifies) {
  const SignedCookieCodec c = codec();
  int found = 0;
  // Tries up to 2000 signing times until three MACs contain a bar. The MAC is deterministic, so
  // the same times are found on every run.
  for (int64_t now = kNow; now < kNow + 2000 && found < 3; ++now) {
    const std::string t = std::to_string(now);
    const std::string v = inner(kSignedIn);
    if (hmac_sha256(kKey, "id|" + t + "|" + v).find('|') == std::string::npos) continue;
    ++found;
    auto r = c.decode_cookie_value("id", encode(c, "id", kSignedIn, now));
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, kSignedIn);
  }
  // Fails if fewer than three were found, so the test cannot pass without exercising the split.
  EXPECT_EQ(found, 3);
}

// ---- Decoding checks, in the order they run ----------------------------------------------

struct DecodeFailure {
  std::string label;
  std::function<std::string()> cookie;
  // The codec doing the decode. Most cases use codec(); the expiry case needs a max age and the
  // key cases need none.
  SignedCookieCodec codec;
  std::string error;       // the whole text, or
  std::string error_head;  // its beginning, where a cause follows
};

std::vector<DecodeFailure> decode_failures() {
  const std::string t = std::to_string(kNow);
  const std::string v = inner(kSignedIn);
  const auto tampered = [t] {
    // The same envelope, but the inner value names another account.
    auto outer = base::base64url_decode(signed_envelope(kKey, "id", t, inner(kSignedIn)));
    std::string bytes = outer.value;
    const std::string other = inner({{"id", SessionValue::account(43)}});
    // Overwrites exactly other.size() bytes just after "T|". The total length and the MAC's
    // position stay the same, so only the MAC comparison can notice the change.
    bytes.replace(t.size() + 1, other.size(), other);
    return base::base64url_encode(bytes);
  };
  const auto mac_cut = [t, v] {
    auto outer = base::base64url_decode(signed_envelope(kKey, "id", t, v));
    // Drops the MAC's last byte. The result must still be the generic not-valid error.
    outer.value.pop_back();
    return base::base64url_encode(outer.value);
  };
  // Wraps raw inner bytes in a correctly signed envelope, so they pass every outer check and reach
  // deserialisation.
  const auto garbage = [t](std::string bytes) {
    return [t, bytes] { return signed_envelope(kKey, "id", t, base::base64url_encode(bytes)); };
  };
  // 4096 characters is allowed through to base64 decoding, which this one fails at its end.
  const std::string at_limit = std::string(4095, 'A') + "!";
  // Some cases also fix the order of checks: 4097 "!" characters report length rather than base64,
  // and 5000 characters with no key report the key. Where a cause follows, only the head is
  // compared, because the cause text comes from the base64 or value reader.
  return {
      {"tampered value", tampered, codec(), "session: the value is not valid", ""},
      {"MAC one byte short", mac_cut, codec(), "session: the value is not valid", ""},
      {"signed under another key", [t, v] { return signed_envelope("another key", "id", t, v); },
       codec(), "session: the value is not valid", ""},
      {"signed for another cookie name", [t, v] { return signed_envelope(kKey, "other", t, v); },
       codec(), "session: the value is not valid", ""},
      {"4097 characters", [] { return std::string(4097, 'A'); }, codec(),
       "session: the value is too long: 4097", ""},
      {"4097 characters that are not base64 either", [] { return std::string(4097, '!'); }, codec(),
       "session: the value is too long: 4097", ""},
      {"4096 characters", [at_limit] { return at_limit; }, codec(), "",
       "session: base64 decode failed - caused by: "},
      {"outer not base64", [] { return std::string("not base64!"); }, codec(), "",
       "session: base64 decode failed - caused by: "},
      {"outer base64 without padding", [] { return std::string("MTIzfA"); }, codec(), "",
       "session: base64 decode failed - caused by: "},
      {"outer standard alphabet", [] { return std::string("+/+/"); }, codec(), "",
       "session: base64 decode failed - caused by: "},
      {"no bar", [] { return base::base64url_encode("no bars at all"); }, codec(),
       "session: the value is not valid", ""},
      {"one bar", [] { return base::base64url_encode("1700000000|abc"); }, codec(),
       "session: the value is not valid", ""},
      {"empty", [] { return std::string(); }, codec(), "session: the value is not valid", ""},
      {"timestamp not a number", [v] { return signed_envelope(kKey, "id", "12x", v); }, codec(),
       "session: invalid timestamp", ""},
      {"timestamp empty", [v] { return signed_envelope(kKey, "id", "", v); }, codec(),
       "session: invalid timestamp", ""},
      {"timestamp beyond 64 bits", [v] { return signed_envelope(kKey, "id", "9223372036854775808", v); },
       codec(), "session: invalid timestamp", ""},
      {"timestamp with blank", [v] { return signed_envelope(kKey, "id", " 1700000000", v); }, codec(),
       "session: invalid timestamp", ""},
      {"expired under a positive max age",
       [v] { return signed_envelope(kKey, "id", std::to_string(kNow - 61), v); }, codec(60),
       "session: expired timestamp", ""},
      {"inner not base64", [t] { return signed_envelope(kKey, "id", t, "%%%"); }, codec(), "",
       "session: base64 decode failed - caused by: "},
      {"inner without padding", [t] { return signed_envelope(kKey, "id", t, "AQA"); }, codec(), "",
       "session: base64 decode failed - caused by: "},
      {"inner empty", garbage(""), codec(), "", "session: error - caused by: "},
      {"inner unknown version", garbage("\x02\x00"), codec(), "", "session: error - caused by: "},
      {"inner trailing bytes", garbage(std::string("\x01\x00\x00", 3)), codec(), "",
       "session: error - caused by: "},
      {"inner text", garbage("{\"id\":42}"), codec(), "", "session: error - caused by: "},
      {"empty key", [t, v] { return signed_envelope("", "id", t, v); }, SignedCookieCodec{},
       "session: hash key is not set", ""},
      {"empty key before length", [] { return std::string(5000, 'A'); }, SignedCookieCodec{},
       "session: hash key is not set", ""},
  };
}

TEST(SignedCookieCodecDecode, FailsAtTheFirstCheckWithItsMessage) {
  for (const DecodeFailure& c : decode_failures()) {
    SCOPED_TRACE(c.label);
    // Decodes with the case's own codec, so the max-age and empty-key cases apply their settings.
    auto r = c.codec.decode_cookie_value("id", c.cookie(), kNow);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.value.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(r.err.text(), c.error);
    } else {
      EXPECT_EQ(r.err.text().rfind(c.error_head, 0), 0u) << r.err.text();
      // Requires text after the head, so a wrapped error always carries its cause.
      EXPECT_GT(r.err.text().size(), c.error_head.size()) << "the cause is missing";
    }
  }
}

TEST(SignedCookieCodecDecode, FixedErrorsAreTheNamedOnes) {
  const SignedCookieCodec c = codec(60);
  const std::string v = inner(kSignedIn);
  // Compared as error values, not text, so callers can test against these named errors. Time "1"
  // with max age 60 would be expired, yet the wrong key wins, so the MAC is checked before the
  // age.
  EXPECT_EQ(c.decode_cookie_value("id", signed_envelope("x", "id", "1", v), kNow).err, ErrValueNotValid);
  EXPECT_EQ(c.decode_cookie_value("id", signed_envelope(kKey, "id", "x", v), kNow).err, ErrInvalidTimestamp);
  EXPECT_EQ(c.decode_cookie_value("id", signed_envelope(kKey, "id", "1", v), kNow).err, ErrExpiredTimestamp);
  EXPECT_EQ(SignedCookieCodec{}.decode_cookie_value("id", "", kNow).err, ErrHashKeyNotSet);
}

// With max age 0 every signing time passes; with a positive one, anything not older.
TEST(SignedCookieCodecDecode, AcceptsEveryAgeWithinItsLimit) {
  struct Case {
    int64_t max_age;
    std::string t;
  };
  // With max age 0, any time passes, even negative, far future or either int64 end. With 60,
  // exactly sixty seconds old and future times pass. A max age of the largest int64 with time 0
  // also passes, so the age arithmetic does not wrap into a rejection.
  const std::vector<Case> cases = {
      {0, "0"},
      {0, "-5"},
      {0, "1"},
      {0, std::to_string(kNow - 100LL * 365 * 86400)},
      {0, std::to_string(kNow + 10LL * 365 * 86400)},
      {0, "9223372036854775807"},
      {0, "-9223372036854775808"},
      {60, std::to_string(kNow - 60)},
      {60, std::to_string(kNow)},
      {60, std::to_string(kNow + 3600)},
      {std::numeric_limits<int64_t>::max(), "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("max_age " + std::to_string(c.max_age) + ", stamped " + c.t);
    auto r = codec(c.max_age).decode_cookie_value("id", signed_envelope(kKey, "id", c.t, inner(kSignedIn)), kNow);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, kSignedIn);
  }
}

TEST(SignedCookieCodecDecode, TakesExactlyMaxLengthCharacters) {
  // Grow a key until the cookie is exactly 4096 characters long.
  const SignedCookieCodec c = codec();
  // The first encoding at or above 4096 characters must be exactly 4096. If encoding reports too
  // long first, the limit was skipped and the test fails.
  for (size_t n = 2000; n < 3100; ++n) {
    const SessionValues values = {{std::string(n, 'k'), SessionValue::plain(1)}};
    auto encoded = c.encode_cookie_value("id", values, kNow);
    if (encoded.err) {
      EXPECT_EQ(encoded.err.text().rfind("session: the value is too long: ", 0), 0u) << encoded.err.text();
      FAIL() << "passed 4096 without meeting it";
    }
    if (encoded.value.size() < 4096) continue;
    ASSERT_EQ(encoded.value.size(), 4096u);
    auto decoded = c.decode_cookie_value("id", encoded.value, kNow);
    ASSERT_FALSE(decoded.err) << decoded.err.text();
    EXPECT_EQ(decoded.value, values);
    // Returns once the boundary cookie decodes; falling out of the loop means 4096 was never met.
    return;
  }
  FAIL() << "never reached 4096 characters";
}

// ---- Encoding failures -------------------------------------------------------------------

TEST(SignedCookieCodecEncode, Failures) {
  SignedCookieCodec no_key = codec();
  no_key.key.clear();
  auto r = no_key.encode_cookie_value("id", kSignedIn, kNow);
  EXPECT_EQ(r.err, ErrHashKeyNotSet);
  EXPECT_EQ(r.err.text(), "session: hash key is not set");
  EXPECT_TRUE(r.value.empty());

  const SessionValues big = {{std::string(3000, 'k'), SessionValue::plain(1)}};
  // The expected length comes from the hand-built envelope, so the error must report the real
  // encoded length, not merely that it is too long.
  const size_t length = signed_envelope(kKey, "id", std::to_string(kNow), inner(big)).size();
  ASSERT_GT(length, 4096u);
  auto too_long = codec().encode_cookie_value("id", big, kNow);
  EXPECT_EQ(too_long.err.text(), "session: the value is too long: " + std::to_string(length));
  EXPECT_TRUE(too_long.value.empty());
}

// ---- Hostile input -----------------------------------------------------------------------

// Whatever arrives, decoding ends in a value or an error: no crash, no hang, no huge allocation.
TEST(SignedCookieCodecHostileInput, RandomTextsBytesAndSignedGarbage) {
  std::mt19937_64 rng(20240601);
  const SignedCookieCodec c = codec();
  const auto random_bytes = [&rng](size_t n) {
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  // The base64url alphabet plus "=" and "|", so random texts often look plausible yet must still
  // fail.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=|";
  for (int i = 0; i < 300; ++i) {
    const size_t n = rng() % 5000;
    std::string text(n, 'A');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    // Unsigned inputs cannot carry a valid MAC, so all three forms must fail.
    EXPECT_TRUE(c.decode_cookie_value("id", text, kNow).err);
    EXPECT_TRUE(c.decode_cookie_value("id", random_bytes(n), kNow).err);
    EXPECT_TRUE(c.decode_cookie_value("id", base::base64url_encode(random_bytes(n % 3000)), kNow).err);
  }
  // Correctly signed envelopes around random inner bytes reach the deserialiser.
  for (int i = 0; i < 2000; ++i) {
    std::string bytes = random_bytes(rng() % 64);
    // Half the inputs start with the byte every known encoding begins with, so more of them get
    // past the first byte of the deserialiser.
    if (i % 2 == 0 && !bytes.empty()) bytes[0] = '\x01';
    auto r = c.decode_cookie_value("id", signed_envelope(kKey, "id", "1", base::base64url_encode(bytes)), kNow);
    if (r.err) {
      // The envelope is valid, so any failure must come from deserialisation, and any success must
      // be canonical bytes.
      EXPECT_EQ(r.err.text().rfind("session: error - caused by: ", 0), 0u) << r.err.text();
    } else {
      EXPECT_EQ(serialize_values(r.value), bytes);
    }
  }
  // A megabyte value is refused by length, with that length in the message, before any decoding.
  EXPECT_EQ(c.decode_cookie_value("id", std::string(1 << 20, 'A'), kNow).err.text(),
            "session: the value is too long: 1048576");
}

}  // namespace
}  // namespace session
