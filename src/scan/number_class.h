// NumberReader: reads the values of one integer, float or timestamp array as i64, u64 or f64, for the extremes
// that the profile and the suggestion track. Only for validated arrays of those types; null slots hold
// unspecified values, so callers test validity first. A cheap value, valid while its batch lives.
#pragma once

#include <cstdint>
#include <cstring>

#include "arrow/array_view.h"
#include "arrow/data_type.h"

namespace qv {

enum class NumberClass : uint8_t { None, Signed, Unsigned, Float };

//! Int8 .. Int64 Signed, UInt8 .. UInt64 Unsigned, Float32 and Float64 Float, every other type None.
inline NumberClass number_class(arrow::TypeId id) {
  using arrow::TypeId;
  switch (id) {
    case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64: return NumberClass::Signed;
    case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64: return NumberClass::Unsigned;
    case TypeId::Float32: case TypeId::Float64: return NumberClass::Float;
    default: return NumberClass::None;
  }
}

class NumberReader {
 public:
  NumberReader() = default;
  //! `view` holds an integer, Float32, Float64 or Timestamp array.
  explicit NumberReader(const arrow::ArrayView& view)
      : id_(view.type().id), width_(static_cast<int64_t>(arrow::fixed_byte_width(view.type()))),
        values_(view.length() > 0 ? view.buffer<uint8_t>(1) + view.offset() * width_ : nullptr) {}

  //! Int8 .. Int64 and Timestamp (its 64-bit count).
  int64_t signed_at(int64_t row) const {
    switch (id_) {
      case arrow::TypeId::Int8: return load<int8_t>(row);
      case arrow::TypeId::Int16: return load<int16_t>(row);
      case arrow::TypeId::Int32: return load<int32_t>(row);
      default: return load<int64_t>(row);
    }
  }
  uint64_t unsigned_at(int64_t row) const {
    switch (id_) {
      case arrow::TypeId::UInt8: return load<uint8_t>(row);
      case arrow::TypeId::UInt16: return load<uint16_t>(row);
      case arrow::TypeId::UInt32: return load<uint32_t>(row);
      default: return load<uint64_t>(row);
    }
  }
  //! Float32 widened, Float64 as stored.
  double float_at(int64_t row) const {
    return id_ == arrow::TypeId::Float32 ? static_cast<double>(load<float>(row)) : load<double>(row);
  }
  //! Any of the types, converted to the nearest double.
  double double_at(int64_t row) const {
    switch (number_class(id_)) {
      case NumberClass::Unsigned: return static_cast<double>(unsigned_at(row));
      case NumberClass::Float: return float_at(row);
      default: return static_cast<double>(signed_at(row));
    }
  }

 private:
  template <class T>
  T load(int64_t row) const {
    T value;
    std::memcpy(&value, values_ + row * width_, sizeof value);  // producers need not align their buffers
    return value;
  }

  arrow::TypeId id_ = arrow::TypeId::Null;
  int64_t width_ = 0;
  const uint8_t* values_ = nullptr;
};

}  // namespace qv
