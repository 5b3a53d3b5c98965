// The bounded CBOR reader and the authenticator data parser, on hand-made bytes.

#include "webauthn/cbor.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "webauthn/authenticator_data.h"

namespace {

using webauthn::CborValue;

// Turns hex text into raw bytes so the test inputs can be written as hex.
std::string hex(std::string_view h) { return base::hex_decode(h).value; }

TEST(Cbor, ReadsTheItemsAuthenticatorsUse) {
  // {1: 2, 3: -7, -1: 1, "fmt": "none", "b": h'0102', "t": true, "a": [null]}
  auto v = webauthn::cbor_decode(hex("a7" "0102" "0326" "2001" "63666d74646e6f6e65" "6162420102" "6174f5" "616181f6"));
  ASSERT_TRUE(v.err.ok()) << v.err.text();
  ASSERT_EQ(v.value.kind, CborValue::Kind::map);
  EXPECT_EQ(v.value.find(1)->integer, 2);
  EXPECT_EQ(v.value.find(3)->integer, -7);
  EXPECT_EQ(v.value.find(-1)->integer, 1);
  EXPECT_EQ(v.value.find("fmt")->bytes, "none");
  EXPECT_EQ(v.value.find("b")->bytes, std::string("\x01\x02", 2));
  EXPECT_TRUE(v.value.find("t")->boolean);
  EXPECT_EQ(v.value.find("a")->items.at(0).kind, CborValue::Kind::null);
  // A missing key gives nullptr rather than an error.
  EXPECT_EQ(v.value.find(99), nullptr);
}

TEST(Cbor, RefusesWhatItDoesNotBound) {
  std::string deep;
  for (size_t i = 0; i < webauthn::kMaxCborDepth + 1; ++i) deep += "\x81";
  deep += "\x01";
  std::string as_deep_as_allowed = deep.substr(1);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case refused[] = {
      {"nothing", ""},
      {"nested past the bound", deep},
      {"an indefinite array", hex("9f01ff")},
      {"an indefinite byte string", hex("5f4101ff")},
      {"a truncated byte string", hex("5801")},
      {"a truncated map", hex("a201")},
      {"an array longer than the input", hex("9bffffffffffffffff")},
      {"an integer past int64_t", hex("1bffffffffffffffff")},
      {"a float", hex("fb3ff0000000000000")},
      {"a tag", hex("c101")},
      {"bytes after the item", hex("0101")},
      {"a reserved length", hex("1c")},
      {"input past the size bound", std::string(webauthn::kMaxCborBytes + 1, '\x00')},
  };
  // Every case must fail. The streamed text names the case that did not.
  for (const Case& c : refused) EXPECT_FALSE(webauthn::cbor_decode(c.bytes).err.ok()) << c.what;
  EXPECT_TRUE(webauthn::cbor_decode(as_deep_as_allowed).err.ok());
  // Unlike cbor_decode, the prefix form accepts trailing bytes. used counts only the bytes of the
  // first item.
  auto prefix = webauthn::cbor_decode_prefix(hex("a0ff"));
  ASSERT_TRUE(prefix.err.ok());
  EXPECT_EQ(prefix.value.used, 1u);
}

TEST(AuthenticatorData, ReadsFlagsCounterAndTheAttestedCredential) {
  std::string rp(32, 'r');
  std::string key = hex("a4010103272006215820") + std::string(32, 'k');
  // The layout is 32 bytes of rp hash, one flags byte, four counter bytes, 16 bytes of 'g', a
  // two-byte length of 3, the id "abc", then the key.
  std::string data = rp + "\x5d" + hex("0000002a") + std::string(16, 'g') + hex("0003") + "abc" + key;
  auto parsed = webauthn::parse_authenticator_data(data);
  ASSERT_TRUE(parsed.err.ok()) << parsed.err.text();
  EXPECT_EQ(parsed.value.rp_id_hash, rp);
  EXPECT_TRUE(parsed.value.user_present());
  EXPECT_TRUE(parsed.value.user_verified());
  EXPECT_TRUE(parsed.value.backup_eligible());
  EXPECT_TRUE(parsed.value.backed_up());
  // The four counter bytes must give 42.
  EXPECT_EQ(parsed.value.sign_count, 42u);
  ASSERT_TRUE(parsed.value.attested);
  EXPECT_EQ(parsed.value.attested->credential_id, "abc");
  // The key comes back as the exact bytes appended after the id.
  EXPECT_EQ(parsed.value.attested->public_key, key);

  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each case breaks one part of the layout named by what. "shorter than 37 bytes" counts 32 hash
  // bytes, one flag byte and four counter bytes.
  const Case refused[] = {
      {"shorter than 37 bytes", rp + "\x01" + hex("000000")},
      {"bytes after the counter", rp + "\x01" + hex("00000000") + "x"},
      {"attested flag without data", rp + "\x41" + hex("00000000")},
      {"a credential id of length 0", rp + "\x41" + hex("00000000") + std::string(16, 'g') + hex("0000") + key},
      {"a credential id past the data", rp + "\x41" + hex("00000000") + std::string(16, 'g') + hex("0400") + "abc"},
      {"a key that is not a map", rp + "\x41" + hex("00000000") + std::string(16, 'g') + hex("0001") + "a" + hex("01")},
      {"extensions flag without a map", rp + "\x81" + hex("00000000")},
      {"bytes after the extensions", rp + "\x81" + hex("00000000") + hex("a0") + "x"},
  };
  for (const Case& c : refused) EXPECT_FALSE(webauthn::parse_authenticator_data(c.bytes).err.ok()) << c.what;
  // The same bytes as the last refused case, without the trailing "x", must be accepted.
  EXPECT_TRUE(webauthn::parse_authenticator_data(rp + "\x81" + hex("00000000") + hex("a0")).err.ok());
}

}  // namespace
