// Typed views of fixed-width arrays: bit-packed Booleans, integers and floats of every width, dates, times,
// timestamps, durations and decimals.
//
// Each view checks the type once when it is made (an Arrow EngineError for the wrong type) and then reads the
// data buffer directly; `values()` points at slot 0, so slices need no further care. Float16 is read as its
// raw uint16_t bits; Decimal128 as a two's-complement __int128 (little-endian storage). Accessors are valid for
// 0 <= i < length() on validated arrays only; null slots hold unspecified values.
#pragma once

#include <cstring>
#include <type_traits>

#include "arrow/array_view.h"

namespace qv::arrow {

class BooleanArray {
 public:
  explicit BooleanArray(const ArrayView& view) : view_(view) {
    expect_type_id(view, {TypeId::Boolean}, "BooleanArray");
  }
  const ArrayView& view() const { return view_; }
  int64_t length() const { return view_.length(); }
  bool is_valid_unchecked(int64_t i) const { return view_.is_valid_unchecked(i); }
  //! The value bitmap; bit bit_offset() is slot 0. NULL only for an empty array.
  const uint8_t* bits() const { return view_.buffer<uint8_t>(1); }
  int64_t bit_offset() const { return view_.offset(); }
  bool value_unchecked(int64_t i) const { return get_bit(bits(), view_.offset() + i); }

 private:
  ArrayView view_;
};

//! The C++ value types each fixed-width Arrow type may be read as.
template <class T>
bool fits_value_type(const DataType& type) {
  switch (type.id) {
    case TypeId::Int8: return std::is_same_v<T, int8_t>;
    case TypeId::Int16: return std::is_same_v<T, int16_t>;
    case TypeId::Int32: case TypeId::Date32: case TypeId::Time32: case TypeId::Decimal32:
      return std::is_same_v<T, int32_t>;
    case TypeId::Int64: case TypeId::Date64: case TypeId::Time64: case TypeId::Timestamp:
    case TypeId::Duration: case TypeId::Decimal64:
      return std::is_same_v<T, int64_t>;
    case TypeId::UInt8: return std::is_same_v<T, uint8_t>;
    case TypeId::UInt16: case TypeId::Float16: return std::is_same_v<T, uint16_t>;
    case TypeId::UInt32: return std::is_same_v<T, uint32_t>;
    case TypeId::UInt64: return std::is_same_v<T, uint64_t>;
    case TypeId::Float32: return std::is_same_v<T, float>;
    case TypeId::Float64: return std::is_same_v<T, double>;
    case TypeId::Decimal128: return std::is_same_v<T, __int128>;
    case TypeId::Interval: return type.interval_unit == IntervalUnit::YearMonth && std::is_same_v<T, int32_t>;
    default: return false;
  }
}

//! A fixed-width array read as T: int8_t ... uint64_t, float, double; int32_t for Date32, Time32 and
//! Decimal32; int64_t for Date64, Time64, Timestamp, Duration and Decimal64; __int128 for Decimal128.
template <class T>
class PrimitiveArray {
 public:
  explicit PrimitiveArray(const ArrayView& view) : view_(view) {
    if (!fits_value_type<T>(view.type())) expect_type_id(view, {}, "PrimitiveArray of this value type");
  }
  const ArrayView& view() const { return view_; }
  int64_t length() const { return view_.length(); }
  bool is_valid_unchecked(int64_t i) const { return view_.is_valid_unchecked(i); }
  //! Slot 0's value. The buffer may be unaligned (producers need not align), so read through value_unchecked
  //! or memcpy rather than dereferencing when alignment is unknown.
  const uint8_t* values_bytes() const {
    const auto* base = view_.buffer<uint8_t>(1);
    return base == nullptr ? nullptr : base + view_.offset() * static_cast<int64_t>(sizeof(T));
  }
  T value_unchecked(int64_t i) const {
    T value;
    std::memcpy(&value, values_bytes() + i * static_cast<int64_t>(sizeof(T)), sizeof value);
    return value;
  }

 private:
  ArrayView view_;
};

using Decimal128Array = PrimitiveArray<__int128>;

}  // namespace qv::arrow
