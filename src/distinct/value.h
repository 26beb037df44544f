// Exact values: the kinds of value an exact store holds, the value handed to a store, the record read back
// from a run file, and the one merge order that every sort, merge and distinct walk of the exact store uses.
//
// Order of values, compared in turn: kind (Signed, Unsigned, FloatBits, Bytes); the value (signed 64-bit for
// Signed, unsigned 64-bit for Unsigned and for the raw bit pattern of FloatBits, bytewise with a proper prefix
// first for Bytes); then the row as unsigned 64-bit. FloatBits order is NOT numeric: every pattern with the sign
// bit set follows every pattern without it, +0.0 and -0.0 are different values, and so is each NaN pattern.
//
// Plain values; thread-compatible. Nothing here validates anything.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/byte_order.h"
namespace qv {

//! The kind of every value of one store; the numeric code is the enumerator's value.
enum class ExactValueKind : uint8_t { Signed = 0, Unsigned = 1, FloatBits = 2, Bytes = 3 };

//! One value handed to a store: a 64-bit payload (kinds 0 to 2) or a borrowed byte slice (Bytes). The store
//! copies what it keeps.
struct ExactValue {
  ExactValueKind kind = ExactValueKind::Unsigned;
  uint64_t bits = 0;       //!< Signed: the two's-complement bits; FloatBits: the raw pattern
  std::string_view bytes;  //!< Bytes only

  static ExactValue signed_value(int64_t v) { return {ExactValueKind::Signed, static_cast<uint64_t>(v), {}}; }
  static ExactValue unsigned_value(uint64_t v) { return {ExactValueKind::Unsigned, v, {}}; }
  static ExactValue float_bits(uint64_t pattern) { return {ExactValueKind::FloatBits, pattern, {}}; }
  static ExactValue float_value(double v) {
    uint64_t pattern;
    std::memcpy(&pattern, &v, sizeof pattern);
    return float_bits(pattern);
  }
  static ExactValue byte_value(std::string_view v) { return {ExactValueKind::Bytes, 0, v}; }
};

//! One record read from a run file, or yielded by a distinct walk: its value (owned bytes for Bytes) and row.
struct ExactRecord {
  ExactValueKind kind = ExactValueKind::Unsigned;
  uint64_t bits = 0;
  std::string bytes;
  uint64_t row = 0;

  bool operator==(const ExactRecord&) const = default;
};

//! Three-way comparison of two 64-bit payloads of one kind: signed for Signed, unsigned otherwise.
inline int compare_exact_bits(ExactValueKind kind, uint64_t a, uint64_t b) {
  if (kind == ExactValueKind::Signed) {
    int64_t sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
    return sa < sb ? -1 : (sa > sb ? 1 : 0);
  }
  return a < b ? -1 : (a > b ? 1 : 0);
}

//! Unsigned bytewise over the shorter length, then the shorter first.
inline int compare_exact_bytes(std::string_view a, std::string_view b) {
  size_t common = a.size() < b.size() ? a.size() : b.size();
  int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

//! Kind, then value; the row is not looked at. This is how two distinct walks are joined.
inline int compare_exact_record_values(const ExactRecord& a, const ExactRecord& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  if (a.kind == ExactValueKind::Bytes) return compare_exact_bytes(a.bytes, b.bytes);
  return compare_exact_bits(a.kind, a.bits, b.bits);
}

//! Kind, value, then row.
inline int compare_exact_records(const ExactRecord& a, const ExactRecord& b) {
  int c = compare_exact_record_values(a, b);
  if (c != 0) return c;
  return a.row < b.row ? -1 : (a.row > b.row ? 1 : 0);
}

//! Where a value of one kind stands in the merge order, as far as 16 bytes tell. Bytes: the first 16 bytes,
//! big-endian and zero padded. Numeric kinds: the value mapped onto unsigned order (Signed with its sign bit
//! flipped) in the high half. Keys compare as unsigned integers: values whose keys differ order as their keys do;
//! equal keys leave Bytes values to their length when either has at most 16 bytes (the shorter is then a
//! prefix of the other) and to the bytes after the 16th otherwise, and mean equal numeric values.
using ExactOrderKey = unsigned __int128;
inline constexpr size_t kOrderKeyBytes = 16;

//! The key of a Bytes value whose storage may be read 16 bytes from `data`: the bytes past `len` are masked off.
inline ExactOrderKey exact_bytes_key_wide(const uint8_t* data, size_t len) {
  uint64_t high, low;
  std::memcpy(&high, data, 8);
  std::memcpy(&low, data + 8, 8);
  const ExactOrderKey key = (ExactOrderKey{byte_swap64(high)} << 64) | byte_swap64(low);
  if (len >= kOrderKeyBytes) return key;
  return key & ~(~ExactOrderKey{0} >> (8 * len));
}

//! The key of a Bytes value, reading only its own `len` bytes.
inline ExactOrderKey exact_bytes_key(const uint8_t* data, size_t len) {
  if (len >= kOrderKeyBytes) return exact_bytes_key_wide(data, len);
  uint8_t head[kOrderKeyBytes] = {};
  if (len != 0) std::memcpy(head, data, len);
  return exact_bytes_key_wide(head, len);
}

inline ExactOrderKey exact_numeric_key(ExactValueKind kind, uint64_t bits) {
  const uint64_t flip = kind == ExactValueKind::Signed ? uint64_t{1} << 63 : 0;
  return ExactOrderKey{bits ^ flip} << 64;
}

inline ExactOrderKey exact_order_key(const ExactRecord& record) {
  if (record.kind != ExactValueKind::Bytes) return exact_numeric_key(record.kind, record.bits);
  return exact_bytes_key(reinterpret_cast<const uint8_t*>(record.bytes.data()), record.bytes.size());
}

//! Three-way comparison of two Bytes values of `la` and `lb` bytes whose keys (exact_order_key) are equal.
inline int compare_bytes_past_key(const void* a, size_t la, const void* b, size_t lb) {
  if (la > kOrderKeyBytes && lb > kOrderKeyBytes) {
    const int c = std::memcmp(static_cast<const uint8_t*>(a) + kOrderKeyBytes,
                              static_cast<const uint8_t*>(b) + kOrderKeyBytes, (la < lb ? la : lb) - kOrderKeyBytes);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

}  // namespace qv
