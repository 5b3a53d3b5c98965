/*
 * Writes and reads the byte form of session values. serialize_values walks the map in key order,
 * which is the strictly increasing order that deserialize_values demands. Reader consumes the
 * input from left to right and records the first fault together with the offset where it occurred.
 * read_entry uses Reader to take one key, kind and number entry at a time.
 */
#include "session/value_format.h"

#include <cstdint>
#include <limits>

namespace session {

namespace {

constexpr unsigned char kVersion = 0x01;
constexpr unsigned char kKindPlain = 0x01;
constexpr unsigned char kKindAccount = 0x02;
// The smallest entry: an empty key's length, a kind and a one-byte number.
constexpr size_t kMinEntryBytes = 3;

// Low seven bits come first, and every byte but the last has its high bit set: 300 becomes 0xAC
// 0x02.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Maps signed to unsigned so that small magnitudes stay short: 0→0, -1→1, 1→2, -2→3. n >> 63 is
// all ones for negative n.
uint64_t zigzag(int64_t n) {
  return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
}

// Undoes zigzag: 3 gives 1 ^ -1, which is -2.
int64_t unzigzag(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// Reads the bytes front to back; each read either succeeds or records why it failed.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  size_t offset() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }

  bool byte(unsigned char& out) {
    if (remaining() == 0) return fail("truncated input");
    out = static_cast<unsigned char>(bytes_[pos_++]);
    return true;
  }

  // An unsigned varint in its shortest form.
  bool varint(uint64_t& out) {
    const size_t start = pos_;
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      unsigned char b = 0;
      if (!byte(b)) return false;
      // The tenth group holds only the top bit of a 64-bit number.
      if (i == 9 && b > 1) return fail_at(start, "number overflows 64 bits");
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        // A final 0 after other bytes adds nothing (0x80 0x00 spells 0, like the single 0x00), so
        // it is refused to keep a single encoding.
        if (b == 0 && i > 0) return fail_at(start, "number not in its shortest form");
        out = v;
        return true;
      }
    }
    return fail_at(start, "number overflows 64 bits");
  }

  bool bytes(size_t n, std::string_view& out) {
    if (n > remaining()) return fail("truncated input");
    out = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }

  bool fail(const std::string& why) { return fail_at(pos_, why); }
  bool fail_at(size_t at, const std::string& why) {
    error_ = why + " at byte " + std::to_string(at);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
  std::string error_;
};

bool read_entry(Reader& in, SessionValues& values) {
  const size_t entry_start = in.offset();
  uint64_t key_length = 0;
  std::string_view key;
  if (!in.varint(key_length)) return false;
  // Tested as uint64_t before the cast to size_t, so a huge length cannot wrap into a small one.
  if (key_length > in.remaining()) return in.fail("key runs past the end");
  if (!in.bytes(static_cast<size_t>(key_length), key)) return false;
  // Comparing with the map's greatest key enforces strictly increasing keys, which also makes
  // emplace_hint at end the right position.
  if (!values.empty() && !(values.rbegin()->first < key)) {
    return in.fail_at(entry_start, "keys out of order or repeated");
  }

  const size_t kind_at = in.offset();
  unsigned char kind = 0;
  uint64_t raw = 0;
  if (!in.byte(kind)) return false;
  if (kind != kKindPlain && kind != kKindAccount) return in.fail_at(kind_at, "unknown value kind");
  const size_t number_at = in.offset();
  if (!in.varint(raw)) return false;

  const int64_t number = unzigzag(raw);
  if (kind == kKindAccount) {
    // Out-of-range ids are refused here rather than truncated by the cast below.
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
      return in.fail_at(number_at, "account id out of range");
    }
    values.emplace_hint(values.end(), std::string(key), SessionValue::account(static_cast<int32_t>(number)));
  } else {
    values.emplace_hint(values.end(), std::string(key), SessionValue::plain(number));
  }
  return true;
}

}  // namespace

std::string serialize_values(const SessionValues& values) {
  std::string out;
  out.push_back(static_cast<char>(kVersion));
  put_varint(out, values.size());
  for (const auto& [key, value] : values) {
    put_varint(out, key.size());
    out.append(key);
    out.push_back(static_cast<char>(value.is_account_id() ? kKindAccount : kKindPlain));
    put_varint(out, zigzag(value.number));
  }
  return out;
}

base::Result<SessionValues> deserialize_values(std::string_view bytes) {
  base::Result<SessionValues> r;
  Reader in(bytes);
  unsigned char version = 0;
  uint64_t count = 0;
  bool ok = in.byte(version);
  if (ok && version != kVersion) ok = in.fail_at(0, "unknown format version " + std::to_string(version));
  ok = ok && in.varint(count);
  // Checked before the loop so a forged count cannot make it run long.
  if (ok && count > in.remaining() / kMinEntryBytes) ok = in.fail("entry count exceeds the input");
  for (uint64_t i = 0; ok && i < count; ++i) ok = read_entry(in, r.value);
  if (ok && in.remaining() != 0) ok = in.fail("unexpected bytes after the last entry");
  if (!ok) {
    // Entries read before the failure are dropped, so a failed result always carries empty values.
    r.value.clear();
    r.err = base::Error::make(in.error());
  }
  return r;
}

}  // namespace session
