// OrderedValue: the value of one non-null row as the ordered-value rules (monotonicity, gap detection) compare
// it, and the typed readers that produce it.
//
// Forms: Signed (128-bit: the signed integers, dates, timestamp ticks, Decimal128's unscaled value), Unsigned
// (Boolean as 0/1 and the unsigned integers), Float (Float32 widened exactly, Float64) and Bytes (the UTF-8 bytes
// of the three string kinds). Values of one form are ordered numerically, floats by the IEEE 754 total order
// (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN), bytes bytewise with a proper prefix first. Binary,
// Nested and NullOnly columns have no ordered value: reading a non-null cell of one is UnsupportedType
// "monotonicity for {arrow type}" (an all-null column of such a kind raises nothing, since nothing is read).
//
// OrderedCell borrows its bytes from the batch; OrderedValue owns them, so it can carry the previous value
// across batches (reusing its string's capacity). Plain values, single-threaded.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "arrow/array_view.h"
#include "arrow/binary_array.h"
#include "arrow/display_text.h"
#include "arrow/primitive_array.h"
#include "base/error.h"
#include "plan/value_kind.h"

namespace qv {

enum class OrderedForm : uint8_t { Signed, Unsigned, Float, Bytes };

struct OrderedCell {
  OrderedForm form = OrderedForm::Signed;
  __int128 signed_value = 0;
  uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string_view bytes;

  static OrderedCell of_signed(__int128 v) { return {OrderedForm::Signed, v, 0, 0, {}}; }
  static OrderedCell of_unsigned(uint64_t v) { return {OrderedForm::Unsigned, 0, v, 0, {}}; }
  static OrderedCell of_float(double v) { return {OrderedForm::Float, 0, 0, v, {}}; }
  static OrderedCell of_bytes(std::string_view v) { return {OrderedForm::Bytes, 0, 0, 0, v}; }
};

struct OrderedValue {
  OrderedCell scalar;  //!< the form and numeric payload; its bytes view is unused
  std::string bytes;

  OrderedForm form() const { return scalar.form; }
  OrderedCell cell() const {
    OrderedCell out = scalar;
    out.bytes = bytes;
    return out;
  }
  //! Copies `cell` in, keeping the string's capacity.
  void assign(const OrderedCell& cell) {
    scalar = cell;
    scalar.bytes = {};
    bytes.assign(cell.bytes.data(), cell.bytes.size());
  }
};

//! The double's position in the IEEE 754 total order, as a signed integer.
inline int64_t total_order_key(double value) {
  int64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

//! Three-way order of two cells of the same form (the caller checks the forms).
inline int compare_ordered(const OrderedCell& a, const OrderedCell& b) {
  auto three_way = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  switch (a.form) {
    case OrderedForm::Signed: return three_way(a.signed_value, b.signed_value);
    case OrderedForm::Unsigned: return three_way(a.unsigned_value, b.unsigned_value);
    case OrderedForm::Float: return three_way(total_order_key(a.float_value), total_order_key(b.float_value));
    case OrderedForm::Bytes: {
      const int c = a.bytes.compare(b.bytes);  // char_traits<char> compares as unsigned char
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
  return 0;
}

//! Calls visit(reader) once, where reader(i) gives the OrderedCell of non-null slot i of `column` (of kind
//! `kind`). One switch per column and batch; the reader of a kind without an ordered value throws.
template <class Visit>
decltype(auto) visit_ordered_column(ValueKind kind, const arrow::ArrayView& column, Visit&& visit) {
  using namespace arrow;
  auto signed_reader = [&]<class T>(T*) {
    return visit([array = PrimitiveArray<T>(column)](int64_t i) {
      return OrderedCell::of_signed(static_cast<__int128>(array.value_unchecked(i)));
    });
  };
  auto unsigned_reader = [&]<class T>(T*) {
    return visit([array = PrimitiveArray<T>(column)](int64_t i) {
      return OrderedCell::of_unsigned(static_cast<uint64_t>(array.value_unchecked(i)));
    });
  };
  auto float_reader = [&]<class T>(T*) {
    return visit([array = PrimitiveArray<T>(column)](int64_t i) {
      return OrderedCell::of_float(static_cast<double>(array.value_unchecked(i)));
    });
  };
  auto bytes_reader = [&]<class A>(A array) {
    return visit([array](int64_t i) { return OrderedCell::of_bytes(array.value_unchecked(i)); });
  };
  switch (kind.code) {
    case ValueKindCode::I8: return signed_reader(static_cast<int8_t*>(nullptr));
    case ValueKindCode::I16: return signed_reader(static_cast<int16_t*>(nullptr));
    case ValueKindCode::I32: case ValueKindCode::Date32: return signed_reader(static_cast<int32_t*>(nullptr));
    case ValueKindCode::I64: case ValueKindCode::Date64: case ValueKindCode::Timestamp:
      return signed_reader(static_cast<int64_t*>(nullptr));
    case ValueKindCode::Decimal128: return signed_reader(static_cast<__int128*>(nullptr));
    case ValueKindCode::U8: return unsigned_reader(static_cast<uint8_t*>(nullptr));
    case ValueKindCode::U16: return unsigned_reader(static_cast<uint16_t*>(nullptr));
    case ValueKindCode::U32: return unsigned_reader(static_cast<uint32_t*>(nullptr));
    case ValueKindCode::U64: return unsigned_reader(static_cast<uint64_t*>(nullptr));
    case ValueKindCode::F32: return float_reader(static_cast<float*>(nullptr));
    case ValueKindCode::F64: return float_reader(static_cast<double*>(nullptr));
    case ValueKindCode::Boolean:
      return visit([array = BooleanArray(column)](int64_t i) {
        return OrderedCell::of_unsigned(array.value_unchecked(i) ? 1 : 0);
      });
    case ValueKindCode::Utf8: return bytes_reader(BinaryArray(column));
    case ValueKindCode::LargeUtf8: return bytes_reader(LargeBinaryArray(column));
    case ValueKindCode::Utf8View: return bytes_reader(BinaryViewArray(column));
    default:
      return visit([&column](int64_t) -> OrderedCell {
        throw EngineError::unsupported_type("monotonicity for " + display_text(column.type()));
      });
  }
}

//! The OrderedValue of non-null row `row` (below the column's length).
OrderedValue read_ordered_value(ValueKind kind, const arrow::ArrayView& column, int64_t row);

}  // namespace qv
