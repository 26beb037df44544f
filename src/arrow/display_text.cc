/*
 * Renders a data type as text by appending to a caller's string, starting with the type's word and
 * adding its parameters in parentheses. Nested types recurse: append_display_text hands a child
 * field to append_element or append_member, which write the field's decorations and call back for
 * its type. Both helpers put nullity before the type and metadata after it, and differ in how they
 * show the name. Since the output is compared and hashed as bytes, a change to a separator or
 * space here changes the text of existing types.
 */
#include "arrow/display_text.h"

#include <string_view>

#include "text/debug_quote.h"

namespace qv::arrow {
namespace {


const char* interval_word(IntervalUnit unit) {
  switch (unit) {
    case IntervalUnit::YearMonth: return "YearMonth";
    case IntervalUnit::DayTime: return "DayTime";
    case IntervalUnit::MonthDayNano: return "MonthDayNano";
  }
  return "?";
}

// Writes nothing for empty metadata, not even braces. One pair k=v gives `, metadata: {"k": "v"}`,
// with the leading comma included, so callers add no separator of their own.
void append_metadata(std::string& out, const Field& field) {
  if (field.metadata.empty()) return;
  out += ", metadata: {";
  bool first = true;
  for (const auto& [key, value] : field.metadata) {  // already sorted by key
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, key);
    out += ": ";
    append_debug_quoted(out, value);
  }
  out += '}';
}

// The trailing space belongs to the marker, so a nullable field leaves no gap before its type.
void append_nullity(std::string& out, const Field& field) {
  if (!field.nullable) out += "non-null ";
}

// Used where the name is part of the type's identity: members of a Struct or Union, the entries of
// a Map and both children of a RunEndEncoded. The name is written even when it is "item".
void append_member(std::string& out, const Field& field) {
  append_debug_quoted(out, field.name);
  out += ": ";
  append_nullity(out, field);
  append_display_text(out, field.type);
  append_metadata(out, field);
}

void append_element(std::string& out, const Field& field) {
  append_nullity(out, field);
  append_display_text(out, field.type);
  // The name follows the type here, unlike in append_member, and a quote inside it is copied as it
  // stands.
  if (field.name != "item") {
    out += ", field: '";
    out += field.name;
    out += '\'';
  }
  append_metadata(out, field);
}

}  // namespace

const char* type_word(TypeId id) {
  switch (id) {
    case TypeId::Null: return "Null";
    case TypeId::Boolean: return "Boolean";
    case TypeId::Int8: return "Int8";
    case TypeId::Int16: return "Int16";
    case TypeId::Int32: return "Int32";
    case TypeId::Int64: return "Int64";
    case TypeId::UInt8: return "UInt8";
    case TypeId::UInt16: return "UInt16";
    case TypeId::UInt32: return "UInt32";
    case TypeId::UInt64: return "UInt64";
    case TypeId::Float16: return "Float16";
    case TypeId::Float32: return "Float32";
    case TypeId::Float64: return "Float64";
    case TypeId::Binary: return "Binary";
    case TypeId::LargeBinary: return "LargeBinary";
    case TypeId::BinaryView: return "BinaryView";
    case TypeId::Utf8: return "Utf8";
    case TypeId::LargeUtf8: return "LargeUtf8";
    case TypeId::Utf8View: return "Utf8View";
    case TypeId::FixedSizeBinary: return "FixedSizeBinary";
    case TypeId::Decimal32: return "Decimal32";
    case TypeId::Decimal64: return "Decimal64";
    case TypeId::Decimal128: return "Decimal128";
    case TypeId::Decimal256: return "Decimal256";
    case TypeId::Date32: return "Date32";
    case TypeId::Date64: return "Date64";
    case TypeId::Time32: return "Time32";
    case TypeId::Time64: return "Time64";
    case TypeId::Timestamp: return "Timestamp";
    case TypeId::Duration: return "Duration";
    case TypeId::Interval: return "Interval";
    case TypeId::List: return "List";
    case TypeId::LargeList: return "LargeList";
    case TypeId::ListView: return "ListView";
    case TypeId::LargeListView: return "LargeListView";
    case TypeId::FixedSizeList: return "FixedSizeList";
    case TypeId::Struct: return "Struct";
    case TypeId::Map: return "Map";
    case TypeId::Union: return "Union";
    case TypeId::Dictionary: return "Dictionary";
    case TypeId::RunEndEncoded: return "RunEndEncoded";
  }
  // Reached only for a value outside the enumeration. The switch has no default, so a compiler
  // that checks enum switches can point out a TypeId added without a word.
  return "?";
}

const char* time_unit_text(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Millisecond: return "ms";
    // These are the two UTF-8 bytes of the micro sign; the hex escape ends before the s because s
    // is not a hex digit.
    case TimeUnit::Microsecond: return "\xC2\xB5s";
    case TimeUnit::Nanosecond: return "ns";
  }
  return "?";
}

// Recursion depth is bounded by kMaxTypeDepth, which schema import enforces.
void append_display_text(std::string& out, const DataType& type) {
  out += type_word(type.id);
  switch (type.id) {
    case TypeId::Timestamp:
      out += '(';
      out += time_unit_text(type.time_unit);
      // An absent zone drops the comma as well, giving Timestamp(ms).
      if (type.timezone) {
        out += ", ";
        append_debug_quoted(out, *type.timezone);
      }
      out += ')';
      return;
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
      out.append("(").append(time_unit_text(type.time_unit)).append(")");
      return;
    case TypeId::Interval:
      out.append("(").append(interval_word(type.interval_unit)).append(")");
      return;
    case TypeId::FixedSizeBinary:
      out.append("(").append(std::to_string(type.width)).append(")");
      return;
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      // The scale keeps its sign, so precision 10 with scale -2 reads Decimal128(10, -2).
      out.append("(").append(std::to_string(type.precision)).append(", ").append(std::to_string(type.scale));
      out += ')';
      return;
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
      out += '(';
      // A list must have its element field by now; at() throws std::out_of_range if the children
      // are empty.
      append_element(out, type.children.at(0));
      out += ')';
      return;
    case TypeId::FixedSizeList:
      out.append("(").append(std::to_string(type.width)).append(" x ");
      append_element(out, type.children.at(0));
      out += ')';
      return;
    case TypeId::Struct: {
      out += '(';
      bool first = true;
      // A struct without members still prints its parentheses, as Struct().
      for (const Field& member : type.children) {
        if (!first) out += ", ";
        first = false;
        append_member(out, member);
      }
      out += ')';
      return;
    }
    case TypeId::Union:
      out += type.union_mode == UnionMode::Sparse ? "(Sparse" : "(Dense";
      for (size_t member_idx = 0; member_idx < type.children.size(); ++member_idx) {
        // Type ids are printed as numbers because std::to_string promotes the int8_t to int. Ids 0
        // and 5 give Union(Sparse, 0: ("a": Int32), 5: ("b": Utf8)). There must be an id for each
        // child, or at() throws.
        out.append(", ").append(std::to_string(type.union_type_ids.at(member_idx))).append(": (");
        append_member(out, type.children[member_idx]);
        out += ')';
      }
      out += ')';
      return;
    case TypeId::Dictionary:
      out.append("(").append(type_word(type.index_type)).append(", ");
      // The value type is dereferenced without a check, so a Dictionary must have it set. It is a
      // bare type and not a field, so no name, nullity or metadata appears for it.
      append_display_text(out, *type.dictionary);
      out += ')';
      return;
    case TypeId::Map:
      out += '(';
      append_member(out, type.children.at(0));
      // The suffix also closes the parenthesis opened above.
      out += type.keys_sorted ? ", sorted)" : ", unsorted)";
      return;
    case TypeId::RunEndEncoded:
      out += '(';
      append_member(out, type.children.at(0));
      out += ", ";
      append_member(out, type.children.at(1));
      out += ')';
      return;
    // The remaining types have no parameters to show, so their word is the whole text.
    default:
      return;
  }
}

std::string display_text(const DataType& type) {
  std::string out;
  append_display_text(out, type);
  return out;
}

}  // namespace qv::arrow
