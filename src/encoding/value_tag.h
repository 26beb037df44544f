// ValueTag: the first byte of every canonical cell encoding, chosen by the Arrow type of the array (not by the
// value), so equal texts in a Utf8 and a LargeUtf8 column encode differently. 0 is the whole encoding of a
// null cell of any type. The numbers are part of every fingerprint and row key: never renumber them.
#pragma once

#include <cstdint>

namespace qv {

enum class ValueTag : uint8_t {
  Null = 0,
  Int8 = 1,
  Int16 = 2,
  Int32 = 3,
  Int64 = 4,
  UInt8 = 5,
  UInt16 = 6,
  UInt32 = 7,
  UInt64 = 8,
  Float32 = 9,
  Float64 = 10,
  Date32 = 11,
  Date64 = 12,
  TimestampSecond = 13,
  TimestampMillisecond = 14,
  TimestampMicrosecond = 15,
  TimestampNanosecond = 16,
  Decimal128 = 17,
  Boolean = 18,
  Utf8 = 19,
  LargeUtf8 = 20,
  Binary = 21,
  LargeBinary = 22,
  List = 23,
  LargeList = 24,
  FixedSizeList = 25,
  Struct = 26,
  Map = 27,
  Utf8View = 28,
  BinaryView = 29,
};

inline constexpr uint8_t tag_byte(ValueTag tag) { return static_cast<uint8_t>(tag); }

}  // namespace qv
