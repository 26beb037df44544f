// The display text of one Arrow value: how a key cell is shown to people (diff display keys) and how the
// personal-data scan reads a cell that is not text. Every type the import accepts has one:
//
//   Boolean       true, false               integers, Duration   -42 (a duration's count of its unit)
//   Float16/32/64 1.0, 0.25, 1e20, 1.5e-7, NaN, inf, -inf (Float32 from its own shortest digits, short layout;
//                 Float16 from the exact value of the half, as a double)
//   Utf8 kinds    the text, unquoted        Binary kinds, FixedSizeBinary   lowercase hex, two digits per byte
//   Date32/64     2024-01-31                Decimal32/64/128/256   123.45 (scale applied; a negative scale adds
//                                                                  zeros)
//   Timestamp     2024-01-31T08:05:09[.fff|.ffffff|.fffffffff]; with a zone, the zone's local time and its
//                 offset (+02:00, or Z for a zero offset): a fixed offset ("+05:30", "-0800", "+05") or a named
//                 zone of the system time-zone database
//   Time32/64     08:05:09 with the fraction as for timestamps
//   Interval      14M (YearMonth), 3d250ms (DayTime), 1M2d3ns (MonthDayNano)
//   List kinds    [1, 2, null] (lists, list views, fixed-size lists)
//   Struct        {a: 1, b: x}              Map    {k: v, ...}
//   Dictionary    the text of the value its index selects; RunEndEncoded: the text of its run's value; Union:
//                 the text of the selected member's value (null members, like null elements, show as null)
//
// Years outside -32767..32767 cannot be shown, nor decimals whose scale lies beyond the largest precision of
// their width (9, 18, 38, 76), nor times outside the 24 hours of a day: such a value displays as "ERROR: " and
// the reason, without failing. Years outside 0..9999 carry a sign and at least four digits (-0001, +10000). A
// zone name the database does not know fails the first value that needs it with an Arrow error naming the zone.
//
// A ValueDisplay is built once per column (it looks the zone up then) and is then immutable; valid only for
// arrays of the type it was built for, and only for non-null slots of validated arrays. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arrow/array_view.h"
#include "arrow/data_type.h"

namespace qv::arrow {

class ValueDisplay {
 public:
  explicit ValueDisplay(const DataType& type);

  //! Appends the text of the non-null value at `row`. Throws an Arrow EngineError for an unknown time zone.
  void append(std::string& out, const ArrayView& array, int64_t row) const;

 private:
  enum class Kind : uint8_t;
  struct Zone;

  void append_nested_item(std::string& out, const ArrayView& array, int64_t row, size_t child) const;

  Kind kind_;
  TimeUnit unit_ = TimeUnit::Second;
  int32_t scale_ = 0;
  int32_t width_ = 0;                  //!< FixedSizeBinary bytes
  TypeId index_type_ = TypeId::Int32;  //!< Dictionary indices, RunEndEncoded run ends
  bool dense_ = false;                 //!< Union mode
  std::shared_ptr<const Zone> zone_;   //!< Timestamp with a zone
  //! Nested kinds: list element, struct fields, map key and item, union members, dictionary values, run values.
  std::vector<ValueDisplay> children_;
  std::vector<std::string> names_;     //!< Struct field names
  std::vector<int8_t> union_child_;    //!< Union: the member of each type id, -1 for none
};

//! The display text of the non-null value at `row` (a ValueDisplay built for the one call).
std::string display_value(const ArrayView& array, int64_t row);

}  // namespace qv::arrow
