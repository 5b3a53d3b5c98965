/*
 * Tests the argon2id password module: the encoded text hash_password produces, verify_password's
 * matching on exact password bytes, its rejection of malformed or uncomputable texts, parameter
 * limits, and a process-wide cap on simultaneous hashes. Most cases use the low costs of kSmall.
 * small_text caches one hash of "pw" so that with_field can build broken texts that differ from a
 * valid one in a single $-separated field. One test checks against the argon2 command-line tool
 * and skips itself when that tool is absent.
 */
#include "password/argon2id.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using password::default_hash_parameters;
using password::ErrHashVariant;
using password::ErrHashVersion;
using password::ErrMalformedHash;
using password::hash_password;
using password::HashParameters;
using password::verify_password;

// Small enough to keep the sanitizer build quick; the real cost is measured in bench/.
const HashParameters kSmall = {
    .memory_kib = 64, .iterations = 1, .parallelism = 1, .salt_length = 16, .key_length = 32};

// A valid text for "pw" with known fields, so that cases can replace one field at a time.
std::string small_text() {
  // A function-local static computes the hash on the first call only, so every case shares the
  // same text and salt.
  static const std::string text = [] {
    auto r = hash_password("pw", kSmall);
    EXPECT_FALSE(r.err);
    return r.value;
  }();
  return text;
}

// Splits on every '$' and keeps empty pieces. A text starting with '$' yields an empty field 0, so
// field 1 is the variant, 2 the version, 3 the costs, 4 the salt and 5 the key.
std::vector<std::string> fields(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = text.find('$', start);
    // When find returns npos, substr takes the rest of the string, and that last piece is pushed
    // before the loop ends.
    out.push_back(text.substr(start, i - start));
    if (i == std::string::npos) return out;
    start = i + 1;
  }
}

// Rejoins with '$' only between fields, so the leading empty field restores the leading '$' and
// untouched fields stay as they were.
std::string with_field(size_t index, const std::string& value) {
  auto f = fields(small_text());
  f.at(index) = value;
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) out += (i ? "$" : "") + f[i];
  return out;
}

TEST(DefaultHashParameters, AreTheAgreedCosts) {
  const HashParameters& p = default_hash_parameters();
  EXPECT_EQ(p.memory_kib, 65536u);
  EXPECT_EQ(p.iterations, 1u);
  EXPECT_EQ(p.salt_length, 16u);
  EXPECT_EQ(p.key_length, 32u);
  // The expected lane count is the number of CPUs this process may run on, capped at 255.
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int cpus = CPU_COUNT(&set);
  EXPECT_EQ(p.parallelism, cpus > 255 ? 255 : cpus);
}

TEST(HashPassword, SamePasswordTwiceGivesTwoTextsThatBothVerify) {
  const HashParameters& d = default_hash_parameters();
  auto a = hash_password("correct horse", d);
  auto b = hash_password("correct horse", d);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  // The two texts differ even though the password and costs are the same, so each call draws its
  // own salt.
  EXPECT_NE(a.value, b.value);
  std::string prefix = "$argon2id$v=19$m=65536,t=1,p=" + std::to_string(d.parallelism) + "$";
  EXPECT_TRUE(a.value.starts_with(prefix)) << a.value;
  // With the fixed costs above, the text's length changes only with the digit count of p.
  EXPECT_EQ(a.value.size(), d.parallelism < 10 ? 97u : 98u);
  for (const auto& text : {a.value, b.value}) {
    auto v = verify_password("correct horse", text);
    EXPECT_FALSE(v.err);
    EXPECT_TRUE(v.value);
  }
}

// Varying memory, passes, lanes and salt and key lengths shows that verify reads the costs from
// the text rather than assuming the defaults.
TEST(VerifyPassword, TextsMadeWithOtherParametersVerify) {
  const HashParameters cases[] = {
      {.memory_kib = 256, .iterations = 3, .parallelism = 1, .salt_length = 16, .key_length = 32},
      {.memory_kib = 512, .iterations = 1, .parallelism = 4, .salt_length = 8, .key_length = 16},
      {.memory_kib = 1024, .iterations = 2, .parallelism = 3, .salt_length = 32, .key_length = 64},
  };
  for (const auto& p : cases) {
    auto h = hash_password("pässwörd", p);
    ASSERT_FALSE(h.err) << h.err.text();
    auto ok = verify_password("pässwörd", h.value);
    EXPECT_FALSE(ok.err) << h.value;
    EXPECT_TRUE(ok.value) << h.value;
    // A password differing by one character gives a plain mismatch, not an error.
    auto wrong = verify_password("passwörd", h.value);
    EXPECT_FALSE(wrong.err);
    EXPECT_FALSE(wrong.value);
  }
}

// Any byte change (a trailing or leading space, case, or an embedded NUL) is a mismatch. The NUL
// case shows the password is taken with its length, not as a C string.
TEST(VerifyPassword, PasswordBytesAreTakenExactly) {
  std::string text = small_text();
  struct Case {
    std::string password;
    bool match;
  } cases[] = {{"pw", true},  {"pw ", false}, {" pw", false},
               {"PW", false}, {"", false},    {std::string("pw\0", 3), false}};
  for (const auto& c : cases) {
    auto r = verify_password(c.password, text);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value, c.match) << "'" << c.password << "'";
  }
  // An empty password can be hashed and then verifies against itself.
  auto empty = hash_password("", kSmall);
  ASSERT_FALSE(empty.err);
  EXPECT_TRUE(verify_password("", empty.value).value);
}

TEST(VerifyPassword, AgreesWithTheArgon2CommandLineTool) {
  FILE* p = popen(
      "echo -n pw | argon2 somesalt16bytes! -id -t 1 -k 65536 -p 2 -l 32 -e 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  int status = pclose(p);
  // A missing or failing tool yields no output line, so the test is skipped instead of failing.
  if (status != 0 || out.empty()) GTEST_SKIP() << "the argon2 command is not installed";
  if (out.back() == '\n') out.pop_back();
  // A fixed salt and fixed costs pin the tool's output; that text is then verified the same way as
  // any stored hash.
  ASSERT_EQ(out,
            "$argon2id$v=19$m=65536,t=1,p=2$c29tZXNhbHQxNmJ5dGVzIQ$"
            "z4AnUnOQ1eiPIsybFgIEb04gEqCwCWcu9z/FxV4vZCk");
  EXPECT_TRUE(verify_password("pw", out).value);
  EXPECT_FALSE(verify_password("pw2", out).value);
  EXPECT_FALSE(verify_password("pw2", out).err);
}

TEST(VerifyPassword, UnreadableOrUncomputableTextsGiveAnErrorAndNoMatch) {
  const std::string good = small_text();
  const base::Error kOther = base::Error::make("any error but the named ones");
  // Each case breaks one aspect: field count, variant, version, cost list, or the base64 salt and
  // key. Only structure, variant and version have named errors; every other rejection must still
  // start with "argon2id: ".
  struct Case {
    std::string text;
    base::Error want;  // kOther: an unnamed error
  } cases[] = {
      {"", ErrMalformedHash},
      {"$argon2id$v=19$m=64,t=1,p=1$c29tZXNhbHQ", ErrMalformedHash},
      {good + "$", ErrMalformedHash},
      {good.substr(1), ErrMalformedHash},
      {with_field(1, "argon2i"), ErrHashVariant},
      {with_field(1, "Argon2id"), ErrHashVariant},
      {with_field(1, "argon2id "), ErrHashVariant},
      {with_field(2, "v=16"), ErrHashVersion},
      {with_field(2, "v=20"), ErrHashVersion},
      {with_field(2, "v="), kOther},
      {with_field(2, "v=x"), kOther},
      {with_field(2, "v=-19"), kOther},
      {with_field(2, "V=19"), kOther},
      {with_field(2, "v=99999999999"), kOther},
      {with_field(3, "m=64,t=1"), kOther},
      {with_field(3, "m=64,t=1,p=1,"), kOther},
      {with_field(3, "t=1,m=64,p=1"), kOther},
      {with_field(3, "m=64,t=1,p=256"), kOther},        // lanes are 8 bits
      {with_field(3, "m=4294967296,t=1,p=1"), kOther},  // memory is 32 bits
      {with_field(3, "m=,t=1,p=1"), kOther},
      {with_field(3, "m=64,t=0,p=1"), kOther},  // cannot be computed
      {with_field(3, "m=64,t=1,p=0"), kOther},
      {with_field(3, "m=7,t=1,p=1"), kOther},          // under 8 KiB a lane
      {with_field(3, "m=4194304,t=1,p=1"), kOther},    // 4 GiB: over the ceiling
      {with_field(3, "m=1048577,t=1,p=1"), kOther},    // just over 1 GiB
      {with_field(4, fields(good)[4] + "="), kOther},  // padded salt
      {with_field(5, fields(good)[5] + "="), kOther},  // padded key
      {with_field(4, "c29tZXNhbHQxNmJ5dGVzIQ=="), kOther},
      {with_field(4, "c29tZXNh!HQxNmJ5dGVzIQ"), kOther},  // outside the alphabet
      {with_field(4, "c29tZXNhbHQxNmJ5dGVzIR"), kOther},  // spare bits set
      {with_field(4, "c29tZXNhbHQxNmJ5dGVz-_"), kOther},  // URL-safe alphabet
      {with_field(4, "c29tZQ"), kOther},                  // salt under 8 bytes
      {with_field(5, ""), kOther},                        // empty key
      {with_field(5, "AAA"), kOther},                     // key under 4 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = verify_password("pw", c.text);
    EXPECT_FALSE(r.value);
    ASSERT_TRUE(r.err);
    // kOther matches no named error, so these cases instead check that none of the three was
    // returned.
    if (c.want == kOther) {
      EXPECT_NE(r.err, ErrMalformedHash);
      EXPECT_NE(r.err, ErrHashVariant);
      EXPECT_NE(r.err, ErrHashVersion);
      EXPECT_TRUE(r.err.text().starts_with("argon2id: ")) << r.err.text();
    } else {
      EXPECT_EQ(r.err, c.want) << r.err.text();
    }
  }
  // The exact texts of the named errors are part of what callers see.
  EXPECT_EQ(ErrMalformedHash.text(), "argon2id: hash is not in the correct format");
  EXPECT_EQ(ErrHashVariant.text(), "argon2id: incompatible variant of argon2");
  EXPECT_EQ(ErrHashVersion.text(), "argon2id: incompatible version of argon2");
}

// Zero passes, zero lanes, zero key length, memory one above kMaxMemoryKib and a 4-byte salt are
// each refused with an empty text.
TEST(HashPassword, RefusesParametersThatCannotBeComputed) {
  HashParameters cases[] = {kSmall, kSmall, kSmall, kSmall, kSmall};
  cases[0].iterations = 0;
  cases[1].parallelism = 0;
  cases[2].key_length = 0;
  cases[3].memory_kib = password::kMaxMemoryKib + 1;
  cases[4].salt_length = 4;
  for (const auto& p : cases) {
    auto r = hash_password("pw", p);
    EXPECT_TRUE(r.err);
    EXPECT_TRUE(r.value.empty());
  }
}

TEST(HashPassword, ManySimultaneousCallersQueueAndAllSucceed) {
  // With at most two hashes running at once, 200 threads must wait their turn rather than fail.
  password::set_max_concurrent_hashes(2);
  constexpr int kThreads = 200;
  std::vector<std::string> texts(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = hash_password("pw" + std::to_string(i), kSmall);
      if (r.err) ++failures;
      texts[i] = r.value;
    });
  }
  for (auto& t : threads) t.join();
  // Restores the process-wide limit before the expectations run, so later tests are unaffected
  // even if one below fails.
  password::set_max_concurrent_hashes(default_hash_parameters().parallelism);
  EXPECT_EQ(failures.load(), 0);
  // Spot checks at the first, middle and last thread show the queued hashes are valid.
  for (int i : {0, 99, 199}) {
    EXPECT_TRUE(verify_password("pw" + std::to_string(i), texts[i]).value);
  }
}

}  // namespace
