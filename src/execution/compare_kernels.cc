/*
 * Compares two columns, or a column and a literal, row by row and hands the results out as bit
 * words covering up to 64 rows. The kind of the operands chooses typed readers, run_op then turns
 * the operator into a template argument, and run_blocks loops with both already fixed. In a block
 * the values are compared first, counting only rows valid on both sides, and the null policy then
 * settles the remaining rows. Unsupported combinations and mismatched arrays are thrown before the
 * first block is handed out.
 */
#include "execution/compare_kernels.h"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "arrow/binary_array.h"
#include "arrow/bits.h"
#include "arrow/primitive_array.h"
#include "execution/cell_values.h"
#include "execution/internal_fault.h"
#include "plan/value_kind.h"

namespace qv {
namespace {

// Equality of byte strings. Short ones (the common case of codes and statuses) are compared as two
// overlapping loads from each end, which stay inside both strings, rather than by a call to memcmp.
inline bool bytes_equal(std::string_view left, std::string_view right) {
  const size_t size = left.size();
  if (size != right.size()) return false;
  if (size == 0) return true;  // an empty value may have no data pointer at all
  const char* a = left.data();
  const char* b = right.data();
  // Two 8-byte loads cover at most 16 bytes, so longer strings go to memcmp.
  if (size > 16) return std::memcmp(a, b, size) == 0;
  // For 11 bytes the loads cover bytes 0 to 7 and 3 to 10; comparing the shared bytes twice does
  // no harm. Below 8 bytes the second load would start before the string.
  if (size >= 8) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + size - 8, 8);
    std::memcpy(&b1, b + size - 8, 8);
    // An XOR is zero exactly when its two words match, so the OR tests both pairs with a single
    // branch.
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  // The same scheme with 4-byte loads: for 5 bytes they cover 0 to 3 and 1 to 4.
  if (size >= 4) {
    uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 4);
    std::memcpy(&b0, b, 4);
    std::memcpy(&a1, a + size - 4, 4);
    std::memcpy(&b1, b + size - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  // Sizes 1 to 3 are covered by first, middle and last byte: size 1 reads index 0 three times,
  // size 2 reads 0, 1, 1 and size 3 reads 0, 1, 2.
  return a[0] == b[0] && a[size / 2] == b[size / 2] && a[size - 1] == b[size - 1];
}

// Equality is kept apart from ordering because it can stop at differing lengths, while ordering
// has to find the first differing byte.
template <CompareOp Op>
bool bytes_as(std::string_view left, std::string_view right) {
  if constexpr (Op == CompareOp::Eq) return bytes_equal(left, right);
  else if constexpr (Op == CompareOp::Ne) return !bytes_equal(left, right);
  else {
    // string_view compares by char_traits<char>, which orders as unsigned char: exactly the byte order.
    const int order = left.compare(right);
    // When one string is a prefix of the other, the shorter orders first: "ab" against "abc" gives
    // a negative order, so Lt and Lte hold.
    if constexpr (Op == CompareOp::Lt) return order < 0;
    else if constexpr (Op == CompareOp::Lte) return order <= 0;
    else if constexpr (Op == CompareOp::Gt) return order > 0;
    else return order >= 0;
  }
}

// The operator on two values of one C++ type; floats follow IEEE 754 through the built-in operators.
template <CompareOp Op>
struct Apply {
  // Both operands have the same type V, so no mixed signed and unsigned comparison can arise here.
  // With a NaN on either side Ne holds and the other five operators do not.
  template <class V>
  static bool on(const V& a, const V& b) {
    if constexpr (std::is_same_v<V, std::string_view>) return bytes_as<Op>(a, b);
    else if constexpr (Op == CompareOp::Eq) return a == b;
    else if constexpr (Op == CompareOp::Ne) return a != b;
    else if constexpr (Op == CompareOp::Lt) return a < b;
    else if constexpr (Op == CompareOp::Lte) return a <= b;
    else if constexpr (Op == CompareOp::Gt) return a > b;
    else return a >= b;
  }
};

// Operand readers. `reads_null_slots` says whether reading a null slot is harmless (fixed-width buffers cover
// every slot), which lets the block loop run branch-free; variable-length values are read at valid rows only.
template <class T, class V>
struct FixedValues {
  const uint8_t* values;
  static constexpr bool reads_null_slots = true;
  // T is the stored type and V the type compared. No offset is added, so `values` must already
  // point at row 0 of the view.
  V at(int64_t i) const { return static_cast<V>(load_value<T>(values, i)); }
};

// Booleans are stored one bit per row, and a view may begin inside a byte; the bit offset is
// therefore kept and added at each read, unlike in FixedValues.
struct BitValues {
  const uint8_t* bits;
  int64_t bit_offset;
  static constexpr bool reads_null_slots = true;
  bool at(int64_t i) const { return arrow::get_bit(bits, bit_offset + i); }
};

// Offsets are validated for every slot, null ones included, so offset arrays may be read at null slots; the
// view entries of a null Utf8View slot are not validated and are never read.
template <class Array>
struct TextValues {
  Array array;
  static constexpr bool reads_null_slots = !std::is_same_v<Array, arrow::BinaryViewArray>;
  std::string_view at(int64_t i) const { return array.value_unchecked(i); }
};

// Gives a literal the same interface as a column reader, so that one block loop serves both
// operand forms.
template <class V>
struct Constant {
  // For texts this is a string_view into the compiled literal's string, which must outlive the
  // run.
  V value;
  static constexpr bool reads_null_slots = true;
  V at(int64_t) const { return value; }
};

// Where an operand's nulls are: a bitmap (bit `offset` is row 0), or none for a literal or a column without one.
struct Validity {
  const uint8_t* bits = nullptr;
  int64_t offset = 0;
  // Without a bitmap the block's rows count as valid. Bits at `count` and above have to be zero in
  // the result, because run_blocks compares the combined word with `full`.
  uint64_t word(int64_t base, int count, uint64_t full) const {
    return bits == nullptr ? full : arrow::bits_word(bits, offset + base, count);
  }
};

// The view's offset is carried along so that bit 0 of the first word belongs to the view's row 0,
// not to the start of the bitmap.
Validity validity_of(const arrow::ArrayView& view) { return {view.validity(), view.offset()}; }

// 64 flag bytes (each 0 or 1) as a word, flag k at bit k. The multiplication gathers the low bit of each of
// eight bytes into the top byte, in byte order; no partial product carries into it.
inline uint64_t pack_flags(const uint8_t* flags) {
  uint64_t word = 0;
  for (int j = 0; j < 8; ++j) {
    uint64_t eight;
    // Flag 0 must land in the lowest byte of `eight`, which is what a little-endian load does; the
    // gathering below depends on it.
    std::memcpy(&eight, flags + 8 * j, 8);
    // With flags 0 and 2 of a group set, the top byte becomes 0b101, which is 5. Group j then
    // fills bits 8j to 8j + 7 of the word.
    word |= ((eight * 0x0102040810204080ULL) >> 56) << (8 * j);
  }
  return word;
}

// Returns bit k set when row base + k is valid on both sides and the operator holds. Rows outside
// `valid` come back as zero on each path, and run_blocks relies on this when it adds the results
// for nulls.
template <CompareOp Op, class L, class R>
uint64_t holds_word(const L& left, const R& right, int64_t base, int count, uint64_t valid) {
  uint64_t holds = 0;
  // Both readers must tolerate null slots; if one does not, the pair takes the path that visits
  // valid rows only.
  if constexpr (L::reads_null_slots && R::reads_null_slots) {
    if (count == 64) {
      // A full block: one flag byte per row in a loop the vectoriser takes, then packed 8 rows at a time.
      uint8_t flags[64];
      for (int k = 0; k < 64; ++k) flags[k] = Apply<Op>::on(left.at(base + k), right.at(base + k)) ? 1 : 0;
      // Null slots were compared too and their flags mean nothing, so the mask has to remove them.
      return pack_flags(flags) & valid;
    }
    // The last, shorter block must stop at `count`, since the rows after it lie outside the array.
    for (int k = 0; k < count; ++k) {
      holds |= static_cast<uint64_t>(Apply<Op>::on(left.at(base + k), right.at(base + k))) << k;
    }
    return holds & valid;
  } else {
    // rest &= rest - 1 clears the lowest set bit, so a valid word of 0b1010 visits row 1, then row
    // 3, and ends. A block without valid rows reads no value.
    for (uint64_t rest = valid; rest != 0; rest &= rest - 1) {
      const int k = std::countr_zero(rest);
      holds |= static_cast<uint64_t>(Apply<Op>::on(left.at(base + k), right.at(base + k))) << k;
    }
    return holds;
  }
}

// What a run needs besides the values. Left and right follow the sides as written in the rule, and
// the single length holds for both operands.
struct Shape {
  Validity left;
  Validity right;
  int64_t length;
  CompareNulls nulls;
};

template <CompareOp Op, class L, class R>
void run_blocks(const L& left, const R& right, const Shape& shape, OutcomeBlocks& out) {
  // A length of 130 gives blocks of 64, 64 and 2 rows; a length of 0 hands out no block.
  for (int64_t base = 0; base < shape.length; base += 64) {
    const int count = shape.length - base < 64 ? static_cast<int>(shape.length - base) : 64;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for a full block. A
    // count of 2 gives the mask 0b11.
    const uint64_t full = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
    const uint64_t left_valid = shape.left.word(base, count, full);
    const uint64_t right_valid = shape.right.word(base, count, full);
    const uint64_t both_valid = left_valid & right_valid;
    uint64_t holds = holds_word<Op>(left, right, base, count, both_valid);
    uint64_t skipped = 0;
    // A block without nulls needs no policy. Otherwise the rows concerned are still zero in
    // `holds`, and the policy decides what becomes of them.
    if (both_valid != full) {
      switch (shape.nulls) {
        // A row with a null on either side is marked as skipped, which sets it apart from a row
        // that was compared and did not hold.
        case CompareNulls::Skip: skipped = full & ~both_valid; break;
        // Leaving both words alone is the whole policy: the row is neither holding nor skipped.
        case CompareNulls::Fail: break;
        case CompareNulls::Equal:
          // Two nulls are equal, and a null differs from a value. With left_valid 0b0011 and
          // right_valid 0b0101 in a block of 4, Eq adds row 3 (0b1000) and Ne adds rows 1 and 2
          // (0b0110). The ordering operators add nothing, so even Lte does not hold between two
          // nulls.
          if constexpr (Op == CompareOp::Eq) holds |= full & ~left_valid & ~right_valid;
          if constexpr (Op == CompareOp::Ne) holds |= full & (left_valid ^ right_valid);
          break;
      }
    }
    // Blocks go out in ascending row order, including those in which no row holds.
    out.block(base, count, holds, skipped);
  }
}

// Resolves the operator once per run rather than once per row; each case instantiates its own
// block loop.
template <class L, class R>
void run_op(const L& left, const R& right, const Shape& shape, CompareOp op, OutcomeBlocks& out) {
  switch (op) {
    case CompareOp::Eq: return run_blocks<CompareOp::Eq>(left, right, shape, out);
    case CompareOp::Ne: return run_blocks<CompareOp::Ne>(left, right, shape, out);
    case CompareOp::Lt: return run_blocks<CompareOp::Lt>(left, right, shape, out);
    case CompareOp::Lte: return run_blocks<CompareOp::Lte>(left, right, shape, out);
    case CompareOp::Gt: return run_blocks<CompareOp::Gt>(left, right, shape, out);
    case CompareOp::Gte: return run_blocks<CompareOp::Gte>(left, right, shape, out);
  }
  // Reached only when `op` holds a value that is none of the enumerators.
  throw std::logic_error("comparison operator out of range");
}

// The readers interpret raw buffers by the compiled kind, so an array of another type would be
// misread. It has to be stopped before a reader is built.
void expect_kind(const arrow::ArrayView& view, ValueKind kind) {
  if (!(value_kind_of(view.type()) == kind)) kernel_type_fault();
}

bool is_ordering(CompareOp op) { return op != CompareOp::Eq && op != CompareOp::Ne; }

// The reader keeps a raw pointer after the local wrapper is gone, so the view's buffers must stay
// alive for the whole run.
BitValues bit_values(const arrow::ArrayView& view) {
  const arrow::BooleanArray booleans(view);
  return {booleans.bits(), booleans.bit_offset()};
}

template <class T, class V = T>
FixedValues<T, V> fixed_values(const arrow::ArrayView& view) {
  return {arrow::PrimitiveArray<T>(view).values_bytes()};
}

// Both columns are read as the same T without widening, which is sound because the caller has
// checked both against one kind.
template <class T>
void run_columns(const arrow::ArrayView& left, const arrow::ArrayView& right, const Shape& shape, CompareOp op,
                 OutcomeBlocks& out) {
  run_op(fixed_values<T>(left), fixed_values<T>(right), shape, op, out);
}

template <class Array>
void run_text_columns(const arrow::ArrayView& left, const arrow::ArrayView& right, const Shape& shape,
                      CompareOp op, OutcomeBlocks& out) {
  run_op(TextValues<Array>{Array(left)}, TextValues<Array>{Array(right)}, shape, op, out);
}

// The column against the literal, with the literal on the side it was written on.
template <class ColumnValues, class V>
void run_with_literal(const ColumnValues& column, V literal, const Validity& validity, int64_t length,
                      bool literal_on_left, const CompiledCompare& compare, OutcomeBlocks& out) {
  const Constant<V> constant{literal};
  if (literal_on_left) {
    // Keeping the sides means the operator need not be mirrored: 5 < x runs Lt with the constant
    // as left operand. The literal's empty Validity counts as valid throughout, so under
    // CompareNulls::Equal a null cell satisfies Ne and not Eq.
    run_op(constant, column, Shape{Validity{}, validity, length, compare.nulls}, compare.op, out);
  } else {
    run_op(column, constant, Shape{validity, Validity{}, length, compare.nulls}, compare.op, out);
  }
}

template <class T>
void run_signed_literal(const arrow::ArrayView& column, const CompiledLiteral& literal, bool literal_on_left,
                        const CompiledCompare& compare, OutcomeBlocks& out) {
  // The literal must hold exactly this alternative; another one is reported as an unsupported
  // comparison and is not converted.
  const auto* value = std::get_if<int64_t>(&literal.value);
  if (value == nullptr) throw relational_execution_error(compare);
  // Widening the column value is exact, and equals the comparison at the column's width for every literal
  // that fits it (which the compiler guarantees).
  run_with_literal(fixed_values<T, int64_t>(column), *value, validity_of(column), column.length(), literal_on_left,
                   compare, out);
}

template <class T>
void run_unsigned_literal(const arrow::ArrayView& column, const CompiledLiteral& literal, bool literal_on_left,
                          const CompiledCompare& compare, OutcomeBlocks& out) {
  // Unsigned columns need their own path: widening to uint64_t keeps values above the int64_t
  // maximum intact, and a literal held as int64_t is refused.
  const auto* value = std::get_if<uint64_t>(&literal.value);
  if (value == nullptr) throw relational_execution_error(compare);
  run_with_literal(fixed_values<T, uint64_t>(column), *value, validity_of(column), column.length(),
                   literal_on_left, compare, out);
}

template <class T>
void run_float_literal(const arrow::ArrayView& column, const CompiledLiteral& literal, bool literal_on_left,
                       const CompiledCompare& compare, OutcomeBlocks& out) {
  // Literals for both float widths are held as double. The comparison itself runs in the column's
  // type T.
  const auto* value = std::get_if<double>(&literal.value);
  if (value == nullptr) throw relational_execution_error(compare);
  // A Float32 literal was rounded to 32 bits at compile time, so narrowing it back is exact.
  run_with_literal(fixed_values<T>(column), static_cast<T>(*value), validity_of(column), column.length(),
                   literal_on_left, compare, out);
}

template <class Array>
void run_text_literal(const arrow::ArrayView& column, const CompiledLiteral& literal, bool literal_on_left,
                      const CompiledCompare& compare, OutcomeBlocks& out) {
  const auto* value = std::get_if<std::string>(&literal.value);
  if (value == nullptr) throw relational_execution_error(compare);
  // The view borrows the literal's string without copying it; `literal` is a reference that lives
  // through this call.
  run_with_literal(TextValues<Array>{Array(column)}, std::string_view(*value), validity_of(column),
                   column.length(), literal_on_left, compare, out);
}

// A literal carries no column kind and is shown as None, so a refused column against a literal
// reads "Some(...) and None".
std::string operand_debug_text(const CompiledOperand& operand) {
  if (const auto* column = std::get_if<ColumnOperand>(&operand.value)) {
    return "Some(" + value_kind_debug_text(column->kind) + ")";
  }
  return "None";
}

const arrow::ArrayView& column_at(std::span<const arrow::ArrayView> columns, const ColumnOperand& operand) {
  // The index comes from the compiled rule. One beyond the batch means that rule and batch do not
  // belong together, which is an internal fault and not a data error.
  if (operand.index >= columns.size()) throw std::logic_error("row rule column outside the batch");
  return columns[operand.index];
}

}  // namespace

// The single-pair form for an operator known only at run time. It shares bytes_as with the block
// loops, so both give the same answer for the same bytes.
bool compare_bytes(std::string_view left, std::string_view right, CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return bytes_as<CompareOp::Eq>(left, right);
    case CompareOp::Ne: return bytes_as<CompareOp::Ne>(left, right);
    case CompareOp::Lt: return bytes_as<CompareOp::Lt>(left, right);
    case CompareOp::Lte: return bytes_as<CompareOp::Lte>(left, right);
    case CompareOp::Gt: return bytes_as<CompareOp::Gt>(left, right);
    case CompareOp::Gte: return bytes_as<CompareOp::Gte>(left, right);
  }
  throw std::logic_error("comparison operator out of range");
}

// Names the operands in the order the rule was written, whichever side the literal is on.
EngineError relational_execution_error(const CompiledCompare& compare) {
  return EngineError::unsupported_type("relational execution for " + operand_debug_text(compare.left) + " and " +
                                       operand_debug_text(compare.right));
}

void compare_column_blocks(ValueKind kind, const arrow::ArrayView& left, const arrow::ArrayView& right,
                           const CompiledCompare& compare, OutcomeBlocks& out) {
  const CompareOp op = compare.op;
  // Booleans can be tested for equality but have no order. The kind is judged before the arrays
  // are looked at, so an unsupported rule is reported as such even when the arrays would also fail
  // the checks below.
  if (kind.code == ValueKindCode::Boolean && is_ordering(op)) throw relational_execution_error(compare);
  switch (kind.code) {
    case ValueKindCode::Binary:
    case ValueKindCode::LargeBinary:
    case ValueKindCode::BinaryView:
    case ValueKindCode::Nested:
    case ValueKindCode::NullOnly: throw relational_execution_error(compare);
    default: break;
  }
  expect_kind(left, kind);
  // The right column is held to the same kind as the left one, so two columns of different kinds
  // end here as an internal fault.
  expect_kind(right, kind);
  // The block loop has one length and reads both sides at the same index, so a shorter column
  // would be read past its end.
  if (left.length() != right.length()) throw std::logic_error("row rule columns of different lengths");
  const Shape shape{validity_of(left), validity_of(right), left.length(), compare.nulls};
  switch (kind.code) {
    case ValueKindCode::Boolean: return run_op(bit_values(left), bit_values(right), shape, op, out);
    case ValueKindCode::I8: return run_columns<int8_t>(left, right, shape, op, out);
    case ValueKindCode::I16: return run_columns<int16_t>(left, right, shape, op, out);
    // Kinds with the same stored integer share a reader: dates and timestamps compare as their raw
    // numbers.
    case ValueKindCode::I32:
    case ValueKindCode::Date32: return run_columns<int32_t>(left, right, shape, op, out);
    case ValueKindCode::I64:
    case ValueKindCode::Date64:
    case ValueKindCode::Timestamp: return run_columns<int64_t>(left, right, shape, op, out);
    case ValueKindCode::U8: return run_columns<uint8_t>(left, right, shape, op, out);
    case ValueKindCode::U16: return run_columns<uint16_t>(left, right, shape, op, out);
    case ValueKindCode::U32: return run_columns<uint32_t>(left, right, shape, op, out);
    case ValueKindCode::U64: return run_columns<uint64_t>(left, right, shape, op, out);
    case ValueKindCode::F32: return run_columns<float>(left, right, shape, op, out);
    case ValueKindCode::F64: return run_columns<double>(left, right, shape, op, out);
    // The raw 128-bit integers are compared without rescaling, so the order is right only when
    // both columns have the same scale.
    case ValueKindCode::Decimal128: return run_columns<__int128>(left, right, shape, op, out);
    case ValueKindCode::Utf8: return run_text_columns<arrow::BinaryArray>(left, right, shape, op, out);
    case ValueKindCode::LargeUtf8: return run_text_columns<arrow::LargeBinaryArray>(left, right, shape, op, out);
    case ValueKindCode::Utf8View: return run_text_columns<arrow::BinaryViewArray>(left, right, shape, op, out);
    default: break;
  }
  throw relational_execution_error(compare);
}

void compare_literal_blocks(ValueKind kind, const arrow::ArrayView& column, const CompiledLiteral& literal,
                            bool literal_on_left, const CompiledCompare& compare, OutcomeBlocks& out) {
  // Lists the kinds that can meet a literal. Decimal128 is not among them, although
  // compare_column_blocks accepts it for two columns.
  switch (kind.code) {
    case ValueKindCode::Boolean:
    case ValueKindCode::I8:
    case ValueKindCode::I16:
    case ValueKindCode::I32:
    case ValueKindCode::I64:
    case ValueKindCode::U8:
    case ValueKindCode::U16:
    case ValueKindCode::U32:
    case ValueKindCode::U64:
    case ValueKindCode::F32:
    case ValueKindCode::F64:
    case ValueKindCode::Date32:
    case ValueKindCode::Date64:
    case ValueKindCode::Timestamp:
    case ValueKindCode::Utf8:
    case ValueKindCode::LargeUtf8:
    case ValueKindCode::Utf8View: break;
    default: throw relational_execution_error(compare);
  }
  expect_kind(column, kind);
  const bool lol = literal_on_left;
  switch (kind.code) {
    case ValueKindCode::Boolean: {
      const auto* value = std::get_if<bool>(&literal.value);
      // Ordering is refused here as it is for two columns, and so is a literal that is not a bool.
      if (value == nullptr || is_ordering(compare.op)) throw relational_execution_error(compare);
      return run_with_literal(bit_values(column), *value, validity_of(column), column.length(), lol, compare, out);
    }
    case ValueKindCode::I8: return run_signed_literal<int8_t>(column, literal, lol, compare, out);
    case ValueKindCode::I16: return run_signed_literal<int16_t>(column, literal, lol, compare, out);
    case ValueKindCode::I32:
    // Dates and timestamps take the signed path, so their literal must already be an int64_t in
    // the column's own unit; nothing is converted here.
    case ValueKindCode::Date32: return run_signed_literal<int32_t>(column, literal, lol, compare, out);
    case ValueKindCode::I64:
    case ValueKindCode::Date64:
    case ValueKindCode::Timestamp: return run_signed_literal<int64_t>(column, literal, lol, compare, out);
    case ValueKindCode::U8: return run_unsigned_literal<uint8_t>(column, literal, lol, compare, out);
    case ValueKindCode::U16: return run_unsigned_literal<uint16_t>(column, literal, lol, compare, out);
    case ValueKindCode::U32: return run_unsigned_literal<uint32_t>(column, literal, lol, compare, out);
    case ValueKindCode::U64: return run_unsigned_literal<uint64_t>(column, literal, lol, compare, out);
    case ValueKindCode::F32: return run_float_literal<float>(column, literal, lol, compare, out);
    case ValueKindCode::F64: return run_float_literal<double>(column, literal, lol, compare, out);
    case ValueKindCode::Utf8: return run_text_literal<arrow::BinaryArray>(column, literal, lol, compare, out);
    case ValueKindCode::LargeUtf8:
      return run_text_literal<arrow::LargeBinaryArray>(column, literal, lol, compare, out);
    case ValueKindCode::Utf8View: return run_text_literal<arrow::BinaryViewArray>(column, literal, lol, compare, out);
    default: break;
  }
  throw relational_execution_error(compare);
}

void evaluate_compare_blocks(const CompiledCompare& compare, std::span<const arrow::ArrayView> columns,
                             OutcomeBlocks& out) {
  const auto* left = std::get_if<ColumnOperand>(&compare.left.value);
  const auto* right = std::get_if<ColumnOperand>(&compare.right.value);
  // With two columns the left operand's kind governs, and compare_column_blocks checks the right
  // column against it.
  if (left != nullptr && right != nullptr) {
    return compare_column_blocks(left->kind, column_at(columns, *left), column_at(columns, *right), compare, out);
  }
  if (right != nullptr) {
    // The flag `true` records that the literal stands on the left. Passing the wrong flag would
    // turn 5 < x into x < 5.
    return compare_literal_blocks(right->kind, column_at(columns, *right),
                                  std::get<CompiledLiteral>(compare.left.value), true, compare, out);
  }
  if (left != nullptr) {
    return compare_literal_blocks(left->kind, column_at(columns, *left),
                                  std::get<CompiledLiteral>(compare.right.value), false, compare, out);
  }
  // There is no column to supply a kind or a row count, so such a comparison has to be settled
  // before it gets here.
  throw std::logic_error("a comparison of two literals reached the row kernels");
}

}  // namespace qv
