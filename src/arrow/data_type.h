// The data-type model: Arrow data types, fields and schemas as plain values.
//
// Every type of the Arrow format is represented, also those that later stages refuse, so that each has a
// display text (display_text.h) and can be named in errors. Values are built by schema_import.h from the
// format strings of the C data interface, or directly by tests. They are immutable once built, copyable and
// thread-compatible; nesting depth is bounded by kMaxTypeDepth on import, so code walking a type may recurse.
//
// Metadata is held sorted by key in ascending byte order with each key once (a repeated key keeps its last
// value), which is the order the display text and the equality both use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::arrow {

enum class TypeId : uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Binary,
  LargeBinary,
  BinaryView,
  Utf8,
  LargeUtf8,
  Utf8View,
  FixedSizeBinary,
  Decimal32,
  Decimal64,
  Decimal128,
  Decimal256,
  Date32,
  Date64,
  Time32,
  Time64,
  Timestamp,
  Duration,
  Interval,
  List,
  LargeList,
  ListView,
  LargeListView,
  FixedSizeList,
  Struct,
  Map,
  Union,
  Dictionary,
  RunEndEncoded,
};

enum class TimeUnit : uint8_t { Second, Millisecond, Microsecond, Nanosecond };
enum class IntervalUnit : uint8_t { YearMonth, DayTime, MonthDayNano };
enum class UnionMode : uint8_t { Sparse, Dense };

//! Key/value pairs, sorted by key, keys unique.
using Metadata = std::vector<std::pair<std::string, std::string>>;

//! Sorts by key and keeps the last value of a repeated key (stable with respect to the input order).
Metadata normalized_metadata(std::vector<std::pair<std::string, std::string>> entries);

struct Field;

struct DataType {
  TypeId id = TypeId::Null;
  TimeUnit time_unit = TimeUnit::Second;        //!< Time32, Time64, Timestamp, Duration
  IntervalUnit interval_unit = IntervalUnit::YearMonth;
  std::optional<std::string> timezone;          //!< Timestamp; absent means no zone
  int32_t width = 0;                            //!< FixedSizeBinary bytes, FixedSizeList children per row
  int32_t precision = 0;                        //!< Decimal*
  int32_t scale = 0;                            //!< Decimal*; may be negative
  UnionMode union_mode = UnionMode::Sparse;
  std::vector<int8_t> union_type_ids;           //!< Union: one id per child, in child order
  bool keys_sorted = false;                     //!< Map
  TypeId index_type = TypeId::Int32;            //!< Dictionary: the integer type of the indices
  bool dictionary_ordered = false;              //!< Dictionary
  std::shared_ptr<const DataType> dictionary;   //!< Dictionary: the value type (never null for a Dictionary)
  //! Lists: the one element field; Struct: the members; Map: the one entries struct (keys, values);
  //! Union: the members; RunEndEncoded: run_ends, values.
  std::vector<Field> children;
};

struct Field {
  std::string name;
  DataType type;
  bool nullable = true;
  Metadata metadata;
};

struct Schema {
  std::vector<Field> fields;
  Metadata metadata;
};

//! Bytes per value of a fixed-width type (Boolean counts 0: it is bit-packed); 0 for all other types.
int32_t fixed_byte_width(const DataType& type);

//! True for the types whose arrays carry a validity bitmap as buffer 0 (all but Null, Union, RunEndEncoded).
bool has_validity_buffer(TypeId id);

//! Equality of types, fields and schemas: names, nullability, every type parameter and child, and, when
//! `with_metadata`, the metadata of every field at every level (and of the schema).
bool equal_types(const DataType& a, const DataType& b, bool with_metadata);
bool equal_fields(const Field& a, const Field& b, bool with_metadata);
bool equal_schemas(const Schema& a, const Schema& b, bool with_metadata);

//! The most nested levels a type may have (a list of a list of Int64 has three); deeper schemas are refused.
inline constexpr int kMaxTypeDepth = 64;

}  // namespace qv::arrow
