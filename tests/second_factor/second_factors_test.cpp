// Authenticator codes against RFC 6238's vectors (and Debian's oathtool when installed), base32,
// sealed secrets (tampering, another account, another key), recovery codes and QR drawings.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "second_factor/qr_svg.h"
#include "second_factor/recovery_codes.h"
#include "second_factor/secret_box.h"
#include "second_factor/totp.h"

namespace {

using namespace second_factor;

// A time in seconds and the code expected at that time.
struct RfcVector {
  int64_t time;
  const char* code;
};

// The key is 20 ASCII bytes; totp(key, time, digits) gives six digits by default.
TEST(Totp, Rfc6238AppendixBSha1) {
  const std::string key = "12345678901234567890";
  const RfcVector vectors[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(totp(key, v.time, 8), v.code) << v.time;
    // Six digits are the last six of eight (both are the value modulo a power of ten).
    EXPECT_EQ(totp(key, v.time), std::string(v.code).substr(2)) << v.time;
  }
}

// hotp(key, counter) for counters 0 to 9 against the expected six-digit codes.
TEST(Totp, Rfc4226HotpVectors) {
  const std::string key = "12345678901234567890";
  const char* codes[] = {"755224", "287082", "359152", "969429", "338314",
                         "254676", "287922", "162583", "399871", "520489"};
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(hotp(key, i), codes[i]) << i;
}

// matching_step accepts a code from the current step or one step either side and returns that
// step, otherwise nullopt. Here now is the step index, 1111111111 / 30 = 37037037.
TEST(Totp, MatchesOneStepEitherSide) {
  const std::string key = "12345678901234567890";
  const int64_t now = 1111111111 / 30;
  struct Case {
    int64_t step_of_code;
    std::optional<int64_t> found;
  };
  for (Case c : {Case{now - 2, std::nullopt}, Case{now - 1, now - 1}, Case{now, now}, Case{now + 1, now + 1},
                 Case{now + 2, std::nullopt}}) {
    // Each code is made straight from its step with hotp, so the expected step is exact.
    std::string code = hotp(key, static_cast<uint64_t>(c.step_of_code));
    EXPECT_EQ(matching_step(key, code, now), c.found) << c.step_of_code - now;
  }
  // Anything other than exactly six digits, including a leading blank, never matches.
  for (const char* bad : {"", "12345", "1234567", "12345a", " 12345"})
    EXPECT_EQ(matching_step(key, bad, now), std::nullopt) << bad;
}

// Encoding writes no padding. Decoding ignores case, spaces and '=' and rejects characters outside
// the alphabet.
TEST(Base32, RoundTripsAndRfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"}, {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base32_encode(bytes), text);
    auto back = base32_decode(text);
    ASSERT_FALSE(back.err) << text;
    EXPECT_EQ(back.value, bytes);
  }
  EXPECT_EQ(base32_decode("mzxw 6ytb oi==").value, "foobar");
  EXPECT_TRUE(base32_decode("MZXW1").err);  // 1 is not base32
  EXPECT_FALSE(base32_decode("MY").err);
  // "MY" decodes to "f" because Y (24, binary 11000) leaves its two spare bits zero; B is 00001,
  // so a spare bit is set.
  EXPECT_TRUE(base32_decode("MB").err);  // trailing bits set
  // 20 bytes are 160 bits, exactly 32 five-bit characters, so no padding.
  EXPECT_EQ(base32_encode(std::string(20, '\xff')).size(), 32u);
}

TEST(Totp, OtpauthUri) {
  // The space in the account name is percent-encoded in the label.
  EXPECT_EQ(otpauth_uri("Members", "ann lee", "foobar"),
            "otpauth://totp/Members:ann%20lee?secret=MZXW6YTBOI&issuer=Members&algorithm=SHA1&digits=6&period=30");
}

// Debian's oathtool, an outside implementation, agrees with ours on a random key.
TEST(Totp, AgreesWithOathtool) {
  // "command -v" exits non-zero when the tool is absent, and the test is then skipped rather than
  // failed.
  if (std::system("command -v oathtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "oathtool is not installed";
  std::string key = new_key();
  ASSERT_EQ(key.size(), kKeyBytes);
  const int64_t when = 1700000000;
  // -b tells oathtool the key is base32, and --now fixes the time so both sides compute the same
  // step.
  std::string command = "oathtool --totp -b --now='@" + std::to_string(when) + "' " + base32_encode(key);
  // unique_ptr with pclose closes the pipe on every exit, including a failed ASSERT.
  std::unique_ptr<FILE, int (*)(FILE*)> out(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(out);
  char line[32] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, out.get()));
  // Only the first six characters are compared, dropping the line's newline.
  EXPECT_EQ(std::string(line).substr(0, 6), totp(key, when));
}

// from_setting needs a key of at least 32 bytes. seal binds the sealed text to an account number,
// and open needs that same number and key.
TEST(SecretBox, SealsAndOpensForItsAccountOnly) {
  auto box = SecretBox::from_setting("0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(box.err);
  auto sealed = box.value.seal("the key", 42);
  ASSERT_FALSE(sealed.err);
  // 29 bytes of overhead around the 7 bytes of "the key".
  EXPECT_EQ(sealed.value.size(), 1 + 12 + 7 + 16u);
  EXPECT_EQ(sealed.value[0], '\x01');
  EXPECT_EQ(box.value.open(sealed.value, 42).value, "the key");
  // Each seal has its own nonce.
  EXPECT_NE(box.value.seal("the key", 42).value, sealed.value);

  EXPECT_EQ(box.value.open(sealed.value, 43).err, ErrSealBroken);
  // Flipping the low bit of any single byte, the leading 0x01 included, must be detected.
  for (size_t i = 0; i < sealed.value.size(); ++i) {
    std::string tampered = sealed.value;
    tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
    EXPECT_EQ(box.value.open(tampered, 42).err, ErrSealBroken) << "byte " << i;
  }
  EXPECT_EQ(box.value.open(sealed.value.substr(0, 20), 42).err, ErrSealBroken);
  auto other = SecretBox::from_setting("another key of at least thirty-two bytes");
  ASSERT_FALSE(other.err);
  EXPECT_EQ(other.value.open(sealed.value, 42).err, ErrSealBroken);
}

TEST(SecretBox, RefusesShortAndMissingKeys) {
  EXPECT_TRUE(SecretBox::from_setting("too short").err);
  // 31 bytes is one short of the minimum.
  EXPECT_TRUE(SecretBox::from_setting(std::string(31, 'k')).err);
  // A default box has no key, and both seal and open refuse with ErrNoSecretsKey.
  SecretBox none;
  EXPECT_FALSE(none.has_key());
  EXPECT_EQ(none.seal("x", 1).err, ErrNoSecretsKey);
  EXPECT_EQ(none.open("x", 1).err, ErrNoSecretsKey);
}

TEST(SecretBox, HkdfRfc5869CaseThreeShape) {
  // RFC 5869 test case 3: SHA-256, IKM 22 x 0x0b, no salt, no info.
  std::string okm = hkdf_sha256(std::string(22, '\x0b'), "", 42);
  const unsigned char expected[] = {0x8d, 0xa4, 0xe7, 0x75, 0xa5, 0x63, 0xc1, 0x8f, 0x71, 0x5f, 0x80,
                                    0x2a, 0x06, 0x3c, 0x5a, 0x31, 0xb8, 0xa1, 0x1f, 0x5c, 0x5e, 0xe1,
                                    0x87, 0x9e, 0xc3, 0x45, 0x4e, 0x5f, 0x3c, 0x73, 0x8d, 0x2d, 0x9d,
                                    0x20, 0x13, 0x95, 0xfa, 0xa4, 0xb6, 0x1a, 0x96, 0xc8};
  EXPECT_EQ(okm, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(RecoveryCodes, ShapeAlphabetAndNormalForm) {
  // Codes must be distinct and kRecoveryCodeCount in number; each has 11 characters with a dash at
  // index 5.
  auto codes = new_recovery_codes();
  ASSERT_EQ(codes.size(), kRecoveryCodeCount);
  std::set<std::string> distinct(codes.begin(), codes.end());
  EXPECT_EQ(distinct.size(), codes.size());
  for (const std::string& code : codes) {
    ASSERT_EQ(code.size(), 11u);
    EXPECT_EQ(code[5], '-');
    // The normal form drops the dash and spaces and lower-cases letters.
    std::string normal = normal_recovery_code(code);
    EXPECT_EQ(normal, code.substr(0, 5) + code.substr(6));
    // A 32-byte hash of the normal form.
    EXPECT_EQ(recovery_code_hash(normal).size(), 32u);
  }
  const std::pair<const char*, const char*> typed[] = {
      {"ABCDE-FGH0J", "abcdefgh0j"}, {" abcde fgh0j ", "abcdefgh0j"}, {"oOiIl-22222", "00111" "22222"},
      {"abcde-fghu0", ""}, {"abcde-fgh0", ""}, {"abcde-fgh0jk", ""}, {"123456", ""}, {"", ""},
  };
  for (const auto& [in, normal] : typed) EXPECT_EQ(normal_recovery_code(in), normal) << in;
}

TEST(Qr, DrawsAKeyUri) {
  // draw_qr returns a size in modules and an SVG path.
  auto qr = draw_qr(otpauth_uri("Members", "ann", std::string(20, 'k')));
  ASSERT_FALSE(qr.err);
  EXPECT_GE(qr.value.size, 21);
  // Version v is 17 + 4v modules wide, so version 1 is 21.
  EXPECT_EQ((qr.value.size - 17) % 4, 0);  // versions grow by 4 modules
  // The top-left finder pattern: a run of 7 dark modules at the quiet zone's corner.
  EXPECT_EQ(qr.value.path.rfind("M4 4h7v1h-7z", 0), 0u);
  EXPECT_EQ(qr.value.path.find_first_not_of("0123456789Mhvz -"), std::string::npos);
  // 2000 bytes exceeds what draw_qr will encode, so it returns an error.
  EXPECT_TRUE(draw_qr(std::string(2000, 'x')).err);
}

}  // namespace
