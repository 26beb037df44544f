// The numeric classes of the Arrow types whose extremes the profile and the suggestion track, and the
// dispatch from a type to the C++ type its values are stored as.
#pragma once

#include <cstdint>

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

//! Calls fn(T{}) with T the stored type of the integer, Float32, Float64 and Timestamp (its 64-bit count)
//! types; false, without a call, for every other type.
template <class Fn>
bool with_number_type(arrow::TypeId id, Fn&& fn) {
  using arrow::TypeId;
  switch (id) {
    case TypeId::Int8: fn(int8_t{}); return true;
    case TypeId::Int16: fn(int16_t{}); return true;
    case TypeId::Int32: fn(int32_t{}); return true;
    case TypeId::Int64: case TypeId::Timestamp: fn(int64_t{}); return true;
    case TypeId::UInt8: fn(uint8_t{}); return true;
    case TypeId::UInt16: fn(uint16_t{}); return true;
    case TypeId::UInt32: fn(uint32_t{}); return true;
    case TypeId::UInt64: fn(uint64_t{}); return true;
    case TypeId::Float32: fn(float{}); return true;
    case TypeId::Float64: fn(double{}); return true;
    default: return false;
  }
}

}  // namespace qv
