// The display text of one Arrow value: how a key cell is shown to people (diff display keys).
//
//   Boolean       true, false               integers   -42
//   Float32/64    1.0, 0.25, 1e20, 1.5e-7, NaN, inf, -inf (the float's own shortest digits, short layout)
//   Utf8 kinds    the text, unquoted        Binary kinds   lowercase hex, two digits per byte
//   Date32/64     2024-01-31                Decimal128     123.45 (scale applied; a negative scale adds zeros)
//   Timestamp     2024-01-31T08:05:09[.fff|.ffffff|.fffffffff]; with a zone, the zone's local time and its
//                 offset (+02:00, or Z for a zero offset): a fixed offset ("+05:30", "-0800", "+05") or a named
//                 zone of the system time-zone database
//   List kinds    [1, 2, null]              Struct     {a: 1, b: x}          Map    {k: v, ...}
//
// Years outside -32767..32767 cannot be shown, nor decimals of a scale outside -38..38: such a value displays
// as "ERROR: " and the reason, without failing. Years outside 0..9999 carry a sign and at least four digits (-0001, +10000). A zone name the database
// does not know fails the first value that needs it with an Arrow error naming the zone.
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

  //! Appends the text of the non-null value at `row`. Throws Arrow EngineError for a type without a display
  //! (those that have no canonical encoding either) and for an unknown time zone.
  void append(std::string& out, const ArrayView& array, int64_t row) const;

 private:
  enum class Kind : uint8_t;
  struct Zone;

  void append_nested_item(std::string& out, const ArrayView& array, int64_t row, size_t child) const;

  Kind kind_;
  TimeUnit unit_ = TimeUnit::Second;
  int32_t scale_ = 0;
  std::shared_ptr<const Zone> zone_;   //!< Timestamp with a zone
  std::vector<ValueDisplay> children_; //!< nested kinds: list element, struct fields, map key and item
  std::vector<std::string> names_;     //!< Struct field names
};

//! The display text of the non-null value at `row` (a ValueDisplay built for the one call).
std::string display_value(const ArrayView& array, int64_t row);

}  // namespace qv::arrow
