/*
 * Reduces an Arrow type to a small comparable value through one switch on its id, and renders that
 * value as debug text. The text starts from a name table indexed by the kind code, with parameters
 * added for decimals and timestamps alone.
 */
#include "plan/value_kind.h"

namespace qv {

using arrow::TypeId;

ValueKind value_kind_of(const arrow::DataType& type) {
  auto plain = [](ValueKindCode code) { return ValueKind{code}; };
  switch (type.id) {
    case TypeId::Boolean: return plain(ValueKindCode::Boolean);
    case TypeId::Int8: return plain(ValueKindCode::I8);
    case TypeId::Int16: return plain(ValueKindCode::I16);
    case TypeId::Int32: return plain(ValueKindCode::I32);
    case TypeId::Int64: return plain(ValueKindCode::I64);
    case TypeId::UInt8: return plain(ValueKindCode::U8);
    case TypeId::UInt16: return plain(ValueKindCode::U16);
    case TypeId::UInt32: return plain(ValueKindCode::U32);
    case TypeId::UInt64: return plain(ValueKindCode::U64);
    case TypeId::Float32: return plain(ValueKindCode::F32);
    case TypeId::Float64: return plain(ValueKindCode::F64);
    case TypeId::Date32: return plain(ValueKindCode::Date32);
    case TypeId::Date64: return plain(ValueKindCode::Date64);
    case TypeId::Decimal128:
      // Must come before the casts below: a precision of 300 narrowed to uint8_t would become 44
      // and pass for a real decimal.
      if (type.precision < 0 || type.precision > 255 || type.scale < -128 || type.scale > 127) {
        return plain(ValueKindCode::NullOnly);
      }
      return ValueKind{ValueKindCode::Decimal128, static_cast<uint8_t>(type.precision),
                       static_cast<int8_t>(type.scale)};
    case TypeId::Timestamp: {
      // Precision and scale stay 0, so two timestamp kinds are equal exactly when their units are.
      ValueKind kind{ValueKindCode::Timestamp};
      kind.unit = type.time_unit;
      return kind;
    }
    case TypeId::Utf8: return plain(ValueKindCode::Utf8);
    case TypeId::LargeUtf8: return plain(ValueKindCode::LargeUtf8);
    case TypeId::Utf8View: return plain(ValueKindCode::Utf8View);
    case TypeId::Binary: return plain(ValueKindCode::Binary);
    case TypeId::LargeBinary: return plain(ValueKindCode::LargeBinary);
    case TypeId::BinaryView: return plain(ValueKindCode::BinaryView);
    // Element and field types are dropped here, so equal kinds do not mean equal types.
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
    case TypeId::Struct:
    case TypeId::Map: return plain(ValueKindCode::Nested);
    default: return plain(ValueKindCode::NullOnly);
  }
}

const char* time_unit_name(arrow::TimeUnit unit) {
  switch (unit) {
    case arrow::TimeUnit::Second: return "Second";
    case arrow::TimeUnit::Millisecond: return "Millisecond";
    case arrow::TimeUnit::Microsecond: return "Microsecond";
    case arrow::TimeUnit::Nanosecond: return "Nanosecond";
  }
  // Reached only for a value that is no enumerator; it keeps the result non-null for the append in
  // value_kind_debug_text.
  return "Second";
}

std::string value_kind_debug_text(const ValueKind& kind) {
  // Entries follow the enumerator order of ValueKindCode, so code 13 reads Decimal128; a kind
  // added to the enum needs its name at the same position.
  static constexpr const char* kNames[] = {
      "Boolean", "I8",        "I16",      "I32",       "I64",         "U8",         "U16",    "U32",
      "U64",     "F32",       "F64",      "Date32",    "Date64",      "Decimal128", "Timestamp", "Utf8",
      "LargeUtf8", "Utf8View", "Binary",  "LargeBinary", "BinaryView", "Nested",     "NullOnly"};
  std::string out = kNames[static_cast<size_t>(kind.code)];
  if (kind.code == ValueKindCode::Decimal128) {
    // Both 8-bit fields promote to int in std::to_string, so they print as numbers, not
    // characters.
    out += " { precision: " + std::to_string(kind.precision) + ", scale: " + std::to_string(kind.scale) + " }";
  } else if (kind.code == ValueKindCode::Timestamp) {
    out += "(";
    out += time_unit_name(kind.unit);
    out += ")";
  }
  return out;
}

}  // namespace qv
