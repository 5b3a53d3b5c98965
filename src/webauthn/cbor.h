#pragma once
// CBOR (RFC 8949) as WebAuthn uses it, read through libcbor into a small value tree of our own.
// Every input is bounded: at most kMaxCborBytes bytes and kMaxCborDepth levels of arrays, maps
// and tags. Indefinite-length items, floats and integers outside int64_t are refused: no
// authenticator structure uses them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace webauthn {

inline constexpr size_t kMaxCborBytes = 16 * 1024;
inline constexpr size_t kMaxCborDepth = 8;

struct CborEntry;

struct CborValue {
  enum class Kind { integer, bytes, text, array, map, boolean, null };
  Kind kind = Kind::null;
  int64_t integer = 0;   // integer
  bool boolean = false;  // boolean
  std::string bytes;     // bytes and text
  std::vector<CborValue> items;                             // array
  std::vector<CborEntry> entries;  // map, in the order given

  // The value of the map entry whose key is the integer key, or nullptr.
  const CborValue* find(int64_t key) const;
  // The value of the map entry whose key is the text key, or nullptr.
  const CborValue* find(std::string_view key) const;
};

struct CborEntry {
  CborValue key;
  CborValue value;
};

// The one CBOR item that bytes hold, nothing after it.
base::Result<CborValue> cbor_decode(std::string_view bytes);

// The first CBOR item of bytes, and how many bytes it took (what follows is left alone).
struct CborPrefix {
  CborValue value;
  size_t used = 0;
};
base::Result<CborPrefix> cbor_decode_prefix(std::string_view bytes);

}  // namespace webauthn
