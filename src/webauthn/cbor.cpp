/*
 * Decodes CBOR into the CborValue tree in two passes. First, scan_item walks the raw headers of
 * the first item and finds its exact length, refusing truncation, indefinite lengths, reserved
 * values and nesting deeper than kMaxCborDepth. Only then does libcbor build items from that many
 * bytes. convert copies those items into CborValue, refusing tags, floats, undefined and integers
 * outside int64_t. cbor_decode_prefix ties the passes together, and cbor_decode also demands that
 * the item fill the whole input.
 */
#include "webauthn/cbor.h"

#include <cbor.h>

#include <limits>
#include <memory>

namespace webauthn {
namespace {

// Deleter for libcbor items: cbor_decref drops one reference and frees the item and its children
// when the count reaches zero.
struct ItemRelease {
  void operator()(cbor_item_t* item) const {
    if (item) cbor_decref(&item);
  }
};
using ItemPtr = std::unique_ptr<cbor_item_t, ItemRelease>;

const base::Error ErrTooDeep = base::Error::make("CBOR nested too deeply");
const base::Error ErrUnsupported = base::Error::make("CBOR item of a kind not used here");

base::Result<CborValue> convert(cbor_item_t* item, size_t depth);

// libcbor holds a negative integer as n for the value -1 - n, so both kinds read an unsigned n.
// Any n above INT64_MAX is refused, and the largest accepted negative, n = INT64_MAX, gives
// INT64_MIN.
base::Result<int64_t> integer_of(cbor_item_t* item) {
  uint64_t v = cbor_get_int(item);
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return base::Error::make("CBOR integer out of range");
  int64_t s = static_cast<int64_t>(v);
  return base::Result<int64_t>{cbor_isa_negint(item) ? -1 - s : s, {}};
}

// Depth counts only arrays and maps here. scan_item has already bounded nesting, so these checks
// are a second stop on the same limit.
base::Result<CborValue> convert(cbor_item_t* item, size_t depth) {
  CborValue out;
  switch (cbor_typeof(item)) {
    case CBOR_TYPE_UINT:
    case CBOR_TYPE_NEGINT: {
      auto n = integer_of(item);
      if (n.err) return n.err;
      out.kind = CborValue::Kind::integer;
      out.integer = n.value;
      return base::Result<CborValue>{std::move(out), {}};
    }
    case CBOR_TYPE_BYTESTRING:
    case CBOR_TYPE_STRING: {
      bool bytes = cbor_typeof(item) == CBOR_TYPE_BYTESTRING;
      // Indefinite strings are refused, as scan_item already refuses them.
      if (bytes ? !cbor_bytestring_is_definite(item) : !cbor_string_is_definite(item)) return ErrUnsupported;
      out.kind = bytes ? CborValue::Kind::bytes : CborValue::Kind::text;
      const unsigned char* data = bytes ? cbor_bytestring_handle(item) : cbor_string_handle(item);
      size_t n = bytes ? cbor_bytestring_length(item) : cbor_string_length(item);
      // An empty string skips the copy, so the handle is never read and bytes stays empty.
      if (n > 0) out.bytes.assign(reinterpret_cast<const char*>(data), n);
      return base::Result<CborValue>{std::move(out), {}};
    }
    case CBOR_TYPE_ARRAY: {
      if (depth >= kMaxCborDepth) return ErrTooDeep;
      if (!cbor_array_is_definite(item)) return ErrUnsupported;
      out.kind = CborValue::Kind::array;
      size_t n = cbor_array_size(item);
      cbor_item_t** handle = cbor_array_handle(item);
      for (size_t i = 0; i < n; ++i) {
        auto v = convert(handle[i], depth + 1);
        if (v.err) return v.err;
        out.items.push_back(std::move(v.value));
      }
      return base::Result<CborValue>{std::move(out), {}};
    }
    case CBOR_TYPE_MAP: {
      if (depth >= kMaxCborDepth) return ErrTooDeep;
      if (!cbor_map_is_definite(item)) return ErrUnsupported;
      out.kind = CborValue::Kind::map;
      size_t n = cbor_map_size(item);
      // Keys may be of any kind and duplicate keys are kept in the order given, so find returns
      // the first match.
      cbor_pair* pairs = cbor_map_handle(item);
      for (size_t i = 0; i < n; ++i) {
        auto k = convert(pairs[i].key, depth + 1);
        if (k.err) return k.err;
        auto v = convert(pairs[i].value, depth + 1);
        if (v.err) return v.err;
        out.entries.push_back(CborEntry{std::move(k.value), std::move(v.value)});
      }
      return base::Result<CborValue>{std::move(out), {}};
    }
    case CBOR_TYPE_FLOAT_CTRL: {
      if (cbor_float_ctrl_is_ctrl(item)) {
        uint8_t ctrl = cbor_ctrl_value(item);
        if (ctrl == CBOR_CTRL_TRUE || ctrl == CBOR_CTRL_FALSE) {
          out.kind = CborValue::Kind::boolean;
          out.boolean = ctrl == CBOR_CTRL_TRUE;
          return base::Result<CborValue>{std::move(out), {}};
        }
        // Null leaves out at its default kind, null. Undefined and other simple values fall
        // through to the refusal.
        if (ctrl == CBOR_CTRL_NULL) return base::Result<CborValue>{std::move(out), {}};
      }
      return ErrUnsupported;
    }
    case CBOR_TYPE_TAG:
    default:
      return ErrUnsupported;
  }
}

// Walks the headers of the first item of bytes without building anything: whether it is
// well-formed as far as its lengths go, definite, no deeper than kMaxCborDepth, and how many
// bytes it takes. libcbor then builds (and later frees, recursively) only items that passed.
base::Result<size_t> scan_item(std::string_view bytes) {
  std::vector<uint64_t> open;  // items still to come in each open array, map or tag
  size_t at = 0;
  const auto left = [&] { return bytes.size() - at; };
  // Each pass reads one item head. A container pushes its pending count and continues; in a
  // do-while that still tests the condition, which holds because open was just pushed. The loop
  // therefore ends only when the first item and everything inside it are complete.
  do {
    if (left() < 1) return base::Error::make("CBOR: truncated");
    const uint8_t initial = static_cast<uint8_t>(bytes[at++]);
    const int major = initial >> 5;
    const int info = initial & 31;
    uint64_t arg = 0;
    if (info < 24) {
      arg = static_cast<uint64_t>(info);
    } else if (info <= 27) {
      // Info 24 to 27 means the argument follows in 1, 2, 4 or 8 big-endian bytes.
      size_t n = size_t{1} << (info - 24);
      if (left() < n) return base::Error::make("CBOR: truncated");
      for (size_t i = 0; i < n; ++i) arg = (arg << 8) | static_cast<uint8_t>(bytes[at++]);
    } else {
      return ErrUnsupported;  // reserved values and indefinite lengths
    }
    switch (major) {
      case 2:
      case 3:
        // String lengths are compared with the bytes left before at moves, so a huge length cannot
        // overflow at.
        if (arg > left()) return base::Error::make("CBOR: truncated");
        at += static_cast<size_t>(arg);
        break;
      case 4:
      case 5:
      case 6: {
        if (open.size() >= kMaxCborDepth) return ErrTooDeep;
        // A tag wraps exactly one item, whatever its number. An array's argument counts items, a
        // map's counts pairs.
        uint64_t items = major == 6 ? 1 : arg;
        // Every item takes one byte at least.
        if (items > left() || (major == 5 && items > left() / 2)) return base::Error::make("CBOR: truncated");
        // The halved check above runs before doubling, so a pair count near 2^63 is refused
        // instead of overflowing. For example, A1 01 02 pushes 2, and the two one-byte items close
        // it, leaving at = 3.
        if (major == 5) items *= 2;
        if (items > 0) {
          open.push_back(items);
          continue;
        }
        // An empty array or map is complete at once and counts like a scalar.
        break;
      }
      // Integers and simple values end with their head. Major 7 with info 25 to 27 is a float
      // whose bytes were already read as its argument.
      default:
        break;
    }
    // One item is complete: it counts against the containers it closes.
    while (!open.empty() && --open.back() == 0) open.pop_back();
  } while (!open.empty());
  return base::Result<size_t>{at, {}};
}

}  // namespace

// Linear search. Text key "1" never matches integer 1, because the kinds must agree.
const CborValue* CborValue::find(int64_t key) const {
  for (const auto& [k, v] : entries)
    if (k.kind == Kind::integer && k.integer == key) return &v;
  return nullptr;
}

const CborValue* CborValue::find(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (k.kind == Kind::text && k.bytes == key) return &v;
  return nullptr;
}

// The size bound comes first, then the scan, so libcbor is handed exactly the scanned length and
// never sees what follows.
base::Result<CborPrefix> cbor_decode_prefix(std::string_view bytes) {
  if (bytes.empty()) return base::Error::make("CBOR: no data");
  if (bytes.size() > kMaxCborBytes) return base::Error::make("CBOR: input too long");
  auto size = scan_item(bytes);
  if (size.err) return size.err;
  cbor_load_result result{};
  ItemPtr item(cbor_load(reinterpret_cast<const unsigned char*>(bytes.data()), size.value, &result));
  if (!item || result.error.code != CBOR_ERR_NONE) return base::Error::make("CBOR: malformed data");
  // libcbor must agree with the scan on the item's length.
  if (result.read != size.value) return base::Error::make("CBOR: malformed data");
  auto v = convert(item.get(), 0);
  if (v.err) return v.err;
  return base::Result<CborPrefix>{CborPrefix{std::move(v.value), result.read}, {}};
}

base::Result<CborValue> cbor_decode(std::string_view bytes) {
  auto prefix = cbor_decode_prefix(bytes);
  if (prefix.err) return prefix.err;
  // Anything after the first item is refused here, unlike in cbor_decode_prefix.
  if (prefix.value.used != bytes.size()) return base::Error::make("CBOR: bytes after the item");
  return base::Result<CborValue>{std::move(prefix.value.value), {}};
}

}  // namespace webauthn
