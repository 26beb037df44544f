/*
 * Feeds one batch of a column into that column's exact store. The entry point notes whether the
 * batch has nulls, then picks a typed loop once per batch from the state's value kind. The loops
 * visit non-null slots alone, turn each value into the store's form and insert it with its
 * absolute row. Store and null flag carry over from batch to batch, and together they give the
 * distinct count at the end.
 */
#include "execution/distinct_column.h"

#include <cstring>

#include "arrow/binary_array.h"
#include "arrow/display_text.h"
#include "arrow/primitive_array.h"
#include "execution/valid_slots.h"

namespace qv {
namespace {

// `T` must match the width of the column's stored values, because the array is read through it.
// The unchecked read relies on the slot loop to stay within the column.
template <class T, class Make>
void insert_fixed(DistinctColumnState& state, const arrow::ArrayView& column, uint64_t row_offset, Make&& make) {
  const arrow::PrimitiveArray<T> array(column);
  for_each_valid_slot(column, [&](int64_t i) {
    insert_exact_value(state.store, make(array.value_unchecked(i)), row_offset + static_cast<uint64_t>(i));
  });
}

// Serves the offset-based and view layouts alike: `Array` finds the bytes, and the insertion is
// the same for each.
template <class Array>
void insert_bytes(DistinctColumnState& state, const arrow::ArrayView& column, uint64_t row_offset) {
  const Array array(column);
  for_each_valid_slot(column, [&](int64_t i) {
    insert_exact_value(state.store, ExactValue::byte_value(array.value_unchecked(i)),
                       row_offset + static_cast<uint64_t>(i));
  });
}

void insert_values(DistinctColumnState& state, const arrow::ArrayView& column, uint64_t row_offset) {
  // Widening keeps the sign, so an int8 of -1 goes in as -1 and not as 255.
  auto as_signed = [](auto v) { return ExactValue::signed_value(static_cast<int64_t>(v)); };
  auto as_unsigned = [](auto v) { return ExactValue::unsigned_value(static_cast<uint64_t>(v)); };
  switch (state.kind.code) {
    case ValueKindCode::Boolean: {
      // Arrow packs booleans one bit per value, so they need their own array class rather than
      // insert_fixed.
      const arrow::BooleanArray array(column);
      for_each_valid_slot(column, [&](int64_t i) {
        insert_exact_value(state.store, ExactValue::unsigned_value(array.value_unchecked(i) ? 1 : 0),
                           row_offset + static_cast<uint64_t>(i));
      });
      return;
    }
    case ValueKindCode::I8: return insert_fixed<int8_t>(state, column, row_offset, as_signed);
    case ValueKindCode::I16: return insert_fixed<int16_t>(state, column, row_offset, as_signed);
    case ValueKindCode::I32: case ValueKindCode::Date32:
      return insert_fixed<int32_t>(state, column, row_offset, as_signed);
    case ValueKindCode::I64: case ValueKindCode::Date64: case ValueKindCode::Timestamp:
      return insert_fixed<int64_t>(state, column, row_offset, as_signed);
    case ValueKindCode::U8: return insert_fixed<uint8_t>(state, column, row_offset, as_unsigned);
    case ValueKindCode::U16: return insert_fixed<uint16_t>(state, column, row_offset, as_unsigned);
    case ValueKindCode::U32: return insert_fixed<uint32_t>(state, column, row_offset, as_unsigned);
    case ValueKindCode::U64: return insert_fixed<uint64_t>(state, column, row_offset, as_unsigned);
    case ValueKindCode::F32:
      // Copies the bits instead of converting to double, since a conversion may quiet a signaling
      // NaN and so merge two bit patterns.
      return insert_fixed<float>(state, column, row_offset, [](float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return ExactValue::float_bits(bits);
      });
    case ValueKindCode::F64:
      return insert_fixed<double>(state, column, row_offset, [](double v) { return ExactValue::float_value(v); });
    case ValueKindCode::Decimal128: {
      const arrow::Decimal128Array array(column);
      for_each_valid_slot(column, [&](int64_t i) {
        // Values are 16 bytes wide, so slot 3 starts at byte 48. All values of a column share one
        // scale, so equal numbers have equal bytes.
        const char* bytes = reinterpret_cast<const char*>(array.values_bytes()) + 16 * i;
        insert_exact_value(state.store, ExactValue::byte_value({bytes, 16}), row_offset + static_cast<uint64_t>(i));
      });
      return;
    }
    case ValueKindCode::Utf8: case ValueKindCode::Binary:
      return insert_bytes<arrow::BinaryArray>(state, column, row_offset);
    case ValueKindCode::LargeUtf8: case ValueKindCode::LargeBinary:
      return insert_bytes<arrow::LargeBinaryArray>(state, column, row_offset);
    case ValueKindCode::Utf8View: case ValueKindCode::BinaryView:
      return insert_bytes<arrow::BinaryViewArray>(state, column, row_offset);
    default:
      // The throw sits inside the slot loop, so a column of such a type fails at its first
      // non-null value, while a batch with nothing but nulls passes.
      for_each_valid_slot(column, [&](int64_t) {
        throw EngineError::unsupported_type("exact distinct for " + arrow::display_text(column.type()));
      });
  }
}

}  // namespace

void update_distinct_column(DistinctColumnState& state, const arrow::ArrayView& column, uint64_t row_offset) {
  // The flag is set and never cleared here, so one null in any batch is enough. A batch of 7,
  // null, 7 makes two inserts of the same value and sets the flag.
  if (bitmap_null_count(column) > 0) state.saw_null = true;
  insert_values(state, column, row_offset);
}

}  // namespace qv
