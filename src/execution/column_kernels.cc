#include "execution/column_kernels.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "arrow/binary_array.h"
#include "arrow/primitive_array.h"
#include "encoding/cell_encoding.h"
#include "execution/allowed_texts.h"
#include "execution/block_scan.h"
#include "execution/cell_values.h"
#include "execution/kernel_bounds.h"
#include "execution/valid_slots.h"
#include "plan/value_kind.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kNullMessage = "Null value is not allowed";
constexpr std::string_view kMinMessage = "Value is below the compiled minimum";
constexpr std::string_view kMaxMessage = "Value is above the compiled maximum";
constexpr std::string_view kNanMessage = "NaN value is not allowed";
constexpr std::string_view kPatternMessage = "Value does not match the required pattern";
constexpr std::string_view kAllowedMessage = "Value is not in the allowlist";

// What every cell test needs: the sink, the store and where findings point.
struct Context {
  const ColumnKernel& kernel;
  std::string_view column;
  uint64_t row_offset;
  FindingsSink& sink;
  ExactStore* store;

  uint64_t row(int64_t i) const { return row_offset + static_cast<uint64_t>(i); }
  void record(std::string_view rule, int64_t i, std::string_view message) const {
    record_violation(sink, rule, column, row(i), message);
  }
  void insert(const ExactValue& value, int64_t i) const { insert_exact_value(*store, value, row(i)); }
};

// One block of cells, without a store or with one that holds its valid cells already: only the rules are tested.
// `Cells` provides has_checks (some rule can fail on a non-null value), block_may_fail(start, count, valid) (a
// cheap scan of a block, which may read its null slots unless they hold unchecked pointers; `valid` marks the
// valid ones; false means no rule fails on any valid cell there) and check(cx, i) (every test of one non-null
// cell, and its store insert when cx has a store, in the order of its kind).
template <class Cells>
[[gnu::always_inline]] inline void check_block(const Context& cx, const Cells& cells, bool visit_nulls, int64_t start,
                                               int count, uint64_t word, uint64_t full) {
  if (word == full) {
    if (!cells.has_checks || !cells.block_may_fail(start, count, full)) return;
    for (int k = 0; k < count; ++k) cells.check(cx, start + k);
    return;
  }
  // Dense blocks may be scanned across their null slots too: a spurious hit only costs the walk below.
  if (!cells.has_checks || word == 0 || !cells.block_may_fail(start, count, word & full)) {
    if (!visit_nulls) return;
    for (uint64_t nulls = ~word & full; nulls != 0; nulls &= nulls - 1) {
      cx.record("not_null", start + std::countr_zero(nulls), kNullMessage);
    }
    return;
  }
  for (int k = 0; k < count; ++k) {
    if ((word >> k) & 1) {
      cells.check(cx, start + k);
    } else if (visit_nulls) {
      cx.record("not_null", start + k, kNullMessage);
    }
  }
}

// The loop shared by every kind. With a store, `Cells` also provides insert_block(cx, start, count, valid),
// which inserts every valid cell of a block in one go when the store's buffer has room for all of them, and
// otherwise inserts nothing and returns false.
template <class Cells>
void run_cells(const Context& cx, const arrow::ArrayView& array, const Cells& cells) {
  const bool visit_nulls = cx.kernel.not_null && array.validity() != nullptr;
  if (cx.store == nullptr) {
    if (!cells.has_checks && !visit_nulls) return;
    for_each_validity_block(array, [&](int64_t start, int count, uint64_t word, uint64_t full) {
      check_block(cx, cells, visit_nulls, start, count, word, full);
    });
    return;
  }
  // An insert that fits the buffer cannot fail and records nothing, so a block inserted before its rules are
  // tested leaves every finding as it was. A block that does not fit goes cell by cell, each insert in its
  // place, so that a spill, a growth or a failure comes exactly where it would.
  const Context rules{cx.kernel, cx.column, cx.row_offset, cx.sink, nullptr};
  for_each_validity_block(array, [&](int64_t start, int count, uint64_t word, uint64_t full) {
    const uint64_t valid = word & full;
    if (valid == 0 || cells.insert_block(cx, start, count, valid)) {
      check_block(rules, cells, visit_nulls, start, count, word, full);
      return;
    }
    // check() reads the block scan's results where that scan feeds it.
    if constexpr (requires { Cells::scan_feeds_check; }) {
      if (cells.has_checks) cells.block_may_fail(start, count, valid);
    }
    for (int k = 0; k < count; ++k) {
      if ((word >> k) & 1) {
        cells.check(cx, start + k);
      } else if (visit_nulls) {
        cx.record("not_null", start + k, kNullMessage);
      }
    }
  });
}

template <class T>
ExactValue exact_value_of(T v) {
  if constexpr (std::is_same_v<T, float>) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return ExactValue::float_bits(bits);
  } else if constexpr (std::is_same_v<T, double>) {
    return ExactValue::float_value(v);
  } else if constexpr (std::is_signed_v<T>) {
    return ExactValue::signed_value(static_cast<int64_t>(v));
  } else {
    return ExactValue::unsigned_value(static_cast<uint64_t>(v));
  }
}

// A block of fixed-width values into the store. Null slots are read too (their values are never stored), so
// that a full block is one loop of fixed length.
template <class T>
bool insert_value_block(const Context& cx, const uint8_t* values, int64_t start, int count, uint64_t valid) {
  const uint8_t* block = values + start * static_cast<int64_t>(sizeof(T));
  uint64_t bits[64];
  if (count == 64) {
    for (int k = 0; k < 64; ++k) bits[k] = exact_value_of(load_value<T>(block, k)).bits;
  } else {
    for (int k = 0; k < count; ++k) bits[k] = exact_value_of(load_value<T>(block, k)).bits;
  }
  return insert_exact_block(*cx.store, exact_value_of(T{}).kind, bits, valid, cx.row(start));
}

// The views of a block's valid slots (the others are left empty: a view array's null entries need not point
// into its buffers).
template <class Array>
[[gnu::always_inline]] inline void load_views(const Array& array, int64_t start, int count, uint64_t valid,
                                              std::string_view* texts) {
  for (int k = 0; k < count; ++k) {
    texts[k] = (valid >> k) & 1 ? array.value_unchecked(start + k) : std::string_view{};
  }
}

// Offsets are read once each, and the buffers' addresses once per block.
template <class OffsetT>
[[gnu::always_inline]] inline void load_views(const arrow::OffsetBinaryArray<OffsetT>& array, int64_t start, int count,
                                              uint64_t valid, std::string_view* texts) {
  const arrow::ArrayView& view = array.view();
  const uint8_t* offsets = view.buffer<uint8_t>(1) + (view.offset() + start) * static_cast<int64_t>(sizeof(OffsetT));
  const char* data = view.buffer<char>(2);
  OffsetT begin = load_value<OffsetT>(offsets, 0);
  for (int k = 0; k < count; ++k) {
    const OffsetT end = load_value<OffsetT>(offsets, k + 1);
    const std::string_view text(data + begin, static_cast<size_t>(end - begin));
    texts[k] = (valid >> k) & 1 ? text : std::string_view{};
    begin = end;
  }
}

// Integers, dates and timestamps stored as T and compared as B; decimals as __int128 with 16-byte store values.
template <class T, class B>
struct BoundedCells {
  const uint8_t* values;
  BoundRange<B> range;
  bool has_checks;
  block_scan::OutsideI64Fn outside_i64;  // for int64 values

  bool out_of_range(T v) const { return static_cast<B>(v) < range.lo || static_cast<B>(v) > range.hi; }

  bool block_may_fail(int64_t start, int count, uint64_t) const {
    if constexpr (std::is_same_v<T, int64_t> && std::is_same_v<B, int64_t>) {
      return outside_i64(values + start * 8, count, range.lo, range.hi);
    } else {
      return any_value_in_block<T>(values, start, count, [this](T v) { return out_of_range(v); });
    }
  }

  bool insert_block(const Context& cx, int64_t start, int count, uint64_t valid) const {
    if constexpr (std::is_same_v<T, __int128>) {
      std::string_view texts[64];
      for (int k = 0; k < count; ++k) texts[k] = {reinterpret_cast<const char*>(values) + (start + k) * 16, 16};
      return insert_exact_byte_block(*cx.store, texts, valid, cx.row(start));
    } else {
      return insert_value_block<T>(cx, values, start, count, valid);
    }
  }

  void check(const Context& cx, int64_t i) const {
    const T v = load_value<T>(values, i);
    if (static_cast<B>(v) < range.lo) cx.record("min", i, kMinMessage);
    if (static_cast<B>(v) > range.hi) cx.record("max", i, kMaxMessage);
    if (cx.store == nullptr) return;
    if constexpr (std::is_same_v<T, __int128>) {
      // Arrow keeps decimals as 16 little-endian two's-complement bytes: the stored value is those bytes.
      static_assert(std::endian::native == std::endian::little);
      cx.insert(ExactValue::byte_value({reinterpret_cast<const char*>(values) + i * 16, 16}), i);
    } else {
      cx.insert(exact_value_of(v), i);
    }
  }
};

template <class T>
struct FloatCells {
  const uint8_t* values;
  BoundRange<T> range;
  bool nan_reported;  // nan_checked and not nan_allowed
  bool has_checks;
  block_scan::OutsideF64Fn outside_f64;  // for doubles

  bool may_fail(T v) const { return v < range.lo || v > range.hi || (nan_reported && v != v); }

  bool block_may_fail(int64_t start, int count, uint64_t) const {
    if constexpr (std::is_same_v<T, double>) {
      return outside_f64(values + start * 8, count, range.lo, range.hi, nan_reported);
    } else {
      return any_value_in_block<T>(values, start, count, [this](T v) { return may_fail(v); });
    }
  }

  bool insert_block(const Context& cx, int64_t start, int count, uint64_t valid) const {
    return insert_value_block<T>(cx, values, start, count, valid);
  }

  void check(const Context& cx, int64_t i) const {
    const T v = load_value<T>(values, i);
    if (std::isnan(v)) {
      if (nan_reported) cx.record("nan", i, kNanMessage);
    } else {
      if (v < range.lo) cx.record("min", i, kMinMessage);
      if (v > range.hi) cx.record("max", i, kMaxMessage);
    }
    if (cx.store != nullptr) cx.insert(exact_value_of(v), i);
  }
};

struct BooleanCells {
  const uint8_t* bits;
  int64_t bit_offset;
  static constexpr bool has_checks = false;
  bool block_may_fail(int64_t, int, uint64_t) const { return false; }
  bool insert_block(const Context& cx, int64_t start, int count, uint64_t valid) const {
    uint64_t values[64];
    for (int k = 0; k < count; ++k) values[k] = arrow::get_bit(bits, bit_offset + start + k) ? 1 : 0;
    return insert_exact_block(*cx.store, ExactValueKind::Unsigned, values, valid, cx.row(start));
  }
  void check(const Context& cx, int64_t i) const {
    cx.insert(ExactValue::unsigned_value(arrow::get_bit(bits, bit_offset + i) ? 1 : 0), i);
  }
};

void check_text_lengths(const Context& cx, int64_t i, std::string_view text) {
  const ColumnKernel& kernel = cx.kernel;
  if (!kernel.min_length && !kernel.max_length) return;
  const uint64_t count = utf8_scalar_count(text);
  if (kernel.min_length && count < *kernel.min_length) {
    record_violation_with(cx.sink, "min_length", cx.column, cx.row(i), [count] {
      return "Value is " + std::to_string(count) + " character(s), shorter than the contract allows";
    });
  }
  if (kernel.max_length && count > *kernel.max_length) {
    record_violation_with(cx.sink, "max_length", cx.column, cx.row(i), [count] {
      return "Value is " + std::to_string(count) + " character(s), longer than the contract allows";
    });
  }
}

// Utf8, LargeUtf8 and Utf8View through their typed views. The pattern and the allowlist are tested for a whole
// block first, in one tight loop over its valid slots; without a store only the rows of a failing block are
// walked again (in row order, so findings keep their order), with one every row is, for its insert.
template <class Array>
struct TextCells {
  Array array;
  const CompiledRegex* pattern;
  AllowedTexts allowed;
  bool has_checks;
  bool lengths;  // min_length or max_length
  // check() reads its pattern and allowlist results from the block scan, which run_cells makes whenever
  // has_checks is set.
  static constexpr bool scan_feeds_check = true;
  // The failures of the block block_may_fail last scanned, by slot from block_start_ (scratch: one TextCells
  // serves one column of one batch on one thread).
  mutable int64_t block_start_ = 0;
  mutable uint64_t pattern_fails_ = 0;
  mutable uint64_t allowed_fails_ = 0;
  // The views of one block, loaded once for both its insert and its scan.
  mutable std::string_view texts_[64] = {};
  mutable int64_t views_start_ = -1;
  mutable uint64_t views_valid_ = 0;

  const std::string_view* views(int64_t start, int count, uint64_t valid) const {
    if (start != views_start_ || valid != views_valid_) {
      load_views(array, start, count, valid, texts_);
      views_start_ = start;
      views_valid_ = valid;
    }
    return texts_;
  }

  bool insert_block(const Context& cx, int64_t start, int count, uint64_t valid) const {
    return insert_exact_byte_block(*cx.store, views(start, count, valid), valid, cx.row(start));
  }

  bool block_may_fail(int64_t start, int count, uint64_t valid) const {
    if (pattern == nullptr && !allowed.present()) return lengths;  // check() reads no block results
    // Null slots are read as empty texts.
    const std::string_view* texts = views(start, count, valid);
    uint64_t allowed_bits = 0;
    if (allowed.present()) {
      for (int k = 0; k < count; ++k) allowed_bits |= uint64_t{!allowed.contains(texts[k])} << k;
    }
    block_start_ = start;
    pattern_fails_ = pattern != nullptr ? pattern->misses(texts, count) & valid : 0;
    allowed_fails_ = allowed_bits & valid;
    return lengths || (pattern_fails_ | allowed_fails_) != 0;
  }

  void check(const Context& cx, int64_t i) const {
    const std::string_view text = array.value_unchecked(i);
    // The insert comes first, so a value failing its rules still takes part in duplicate detection.
    if (cx.store != nullptr) cx.insert(ExactValue::byte_value(text), i);
    if (pattern != nullptr || allowed.present()) {
      const int slot = static_cast<int>(i - block_start_);
      if ((pattern_fails_ >> slot) & 1) cx.record("pattern", i, kPatternMessage);
      if ((allowed_fails_ >> slot) & 1) cx.record("allowed", i, kAllowedMessage);
    }
    if (lengths) check_text_lengths(cx, i, text);
  }
};

template <class Array>
struct ByteCells {
  Array array;
  static constexpr bool has_checks = false;
  bool block_may_fail(int64_t, int, uint64_t) const { return false; }
  bool insert_block(const Context& cx, int64_t start, int count, uint64_t valid) const {
    std::string_view texts[64];
    load_views(array, start, count, valid, texts);
    return insert_exact_byte_block(*cx.store, texts, valid, cx.row(start));
  }
  void check(const Context& cx, int64_t i) const { cx.insert(ExactValue::byte_value(array.value_unchecked(i)), i); }
};

// Nested (and null-only) cells reach the store as their canonical encoding.
struct EncodedCells {
  const arrow::ArrayView& array;
  static constexpr bool has_checks = false;
  bool block_may_fail(int64_t, int, uint64_t) const { return false; }
  // Encoding may fail on its own, so these go one at a time.
  bool insert_block(const Context&, int64_t, int, uint64_t) const { return false; }
  void check(const Context& cx, int64_t i) const {
    const std::string encoded = encode_cell(array, i);
    cx.insert(ExactValue::byte_value(encoded), i);
  }
};

template <class T, class B>
void run_bounded(const Context& cx, const arrow::ArrayView& array) {
  const ColumnKernel& k = cx.kernel;
  const BoundedCells<T, B> cells{arrow::PrimitiveArray<T>(array).values_bytes(), bound_range<B>(k.min, k.max),
                                 k.min.has_value() || k.max.has_value(), block_scan::forms().outside_i64};
  run_cells(cx, array, cells);
}

template <class T>
void run_float(const Context& cx, const arrow::ArrayView& array) {
  const ColumnKernel& k = cx.kernel;
  const bool nan_reported = k.nan_checked && !k.nan_allowed;
  const FloatCells<T> cells{arrow::PrimitiveArray<T>(array).values_bytes(), bound_range<T>(k.min, k.max),
                            nan_reported, nan_reported || k.min.has_value() || k.max.has_value(),
                            block_scan::forms().outside_f64};
  run_cells(cx, array, cells);
}

template <class Array>
void run_text(const Context& cx, const arrow::ArrayView& array) {
  const ColumnKernel& k = cx.kernel;
  const CompiledRegex* pattern = k.pattern ? k.pattern->regex.get() : nullptr;
  const bool lengths = k.min_length || k.max_length;
  const TextCells<Array> cells{Array(array), pattern, AllowedTexts(k.allowed.get()),
                               pattern != nullptr || k.allowed != nullptr || lengths, lengths};
  run_cells(cx, array, cells);
}

}  // namespace

void run_column_kernel(const ColumnKernel& kernel, const arrow::ArrayView& column, uint64_t row_offset,
                       FindingsSink& sink, ExactStore* store) {
  if (kernel.field == nullptr || !(value_kind_of(column.type()) == kernel.kind)) kernel_type_fault();
  const Context cx{kernel, kernel.field->name, row_offset, sink, store};
  switch (kernel.kind.code) {
    case ValueKindCode::Boolean: {
      const arrow::BooleanArray booleans(column);
      return run_cells(cx, column, BooleanCells{booleans.bits(), booleans.bit_offset()});
    }
    case ValueKindCode::I8: return run_bounded<int8_t, int64_t>(cx, column);
    case ValueKindCode::I16: return run_bounded<int16_t, int64_t>(cx, column);
    case ValueKindCode::I32: return run_bounded<int32_t, int64_t>(cx, column);
    case ValueKindCode::I64: return run_bounded<int64_t, int64_t>(cx, column);
    case ValueKindCode::U8: return run_bounded<uint8_t, uint64_t>(cx, column);
    case ValueKindCode::U16: return run_bounded<uint16_t, uint64_t>(cx, column);
    case ValueKindCode::U32: return run_bounded<uint32_t, uint64_t>(cx, column);
    case ValueKindCode::U64: return run_bounded<uint64_t, uint64_t>(cx, column);
    case ValueKindCode::F32: return run_float<float>(cx, column);
    case ValueKindCode::F64: return run_float<double>(cx, column);
    case ValueKindCode::Date32: return run_bounded<int32_t, int64_t>(cx, column);
    case ValueKindCode::Date64: return run_bounded<int64_t, int64_t>(cx, column);
    case ValueKindCode::Timestamp: return run_bounded<int64_t, int64_t>(cx, column);
    case ValueKindCode::Decimal128: return run_bounded<__int128, __int128>(cx, column);
    case ValueKindCode::Utf8: return run_text<arrow::BinaryArray>(cx, column);
    case ValueKindCode::LargeUtf8: return run_text<arrow::LargeBinaryArray>(cx, column);
    case ValueKindCode::Utf8View: return run_text<arrow::BinaryViewArray>(cx, column);
    case ValueKindCode::Binary: return run_cells(cx, column, ByteCells<arrow::BinaryArray>{arrow::BinaryArray(column)});
    case ValueKindCode::LargeBinary:
      return run_cells(cx, column, ByteCells<arrow::LargeBinaryArray>{arrow::LargeBinaryArray(column)});
    case ValueKindCode::BinaryView:
      return run_cells(cx, column, ByteCells<arrow::BinaryViewArray>{arrow::BinaryViewArray(column)});
    case ValueKindCode::Nested:
    case ValueKindCode::NullOnly: return run_cells(cx, column, EncodedCells{column});
  }
  kernel_type_fault();
}

}  // namespace qv
