/*
 * Turns a producer's ArrowSchema tree into owned Field and Schema values; the source is only read,
 * and its release callback is not called here. import_schema checks the root itself and passes
 * each column to import_field, which starts a fresh path and walks the column's tree through
 * SchemaImporter. The recursion through children and dictionaries shares that one path string,
 * which grows on the way in and is cut back on the way out. A structure or format that is refused
 * ends the import with an error naming the place.
 */
#include "arrow/schema_import.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

#include "arrow/import_error.h"
#include "text/debug_quote.h"
#include "text/utf8.h"

namespace qv::arrow {
namespace {

constexpr std::string_view kOperation = "import schema";

class SchemaImporter {
 public:
  // check_live runs first because the later steps read pointers that a released structure may not
  // have. Metadata is decoded before the type, so when both are bad the metadata error is
  // reported.
  Field field(const ArrowSchema& schema, std::string& path, int depth) {
    check_live(schema, path, depth);
    Field out;
    out.name = schema.name != nullptr ? schema.name : "";
    // Names reach reports, profiles and messages as text, so one that is not UTF-8 is refused here, shown escaped.
    if (utf8_valid_prefix(reinterpret_cast<const uint8_t*>(out.name.data()), out.name.size()) != out.name.size()) {
      fail("a field name in UTF-8", "\"" + escape_invalid_utf8(out.name) + "\"", path);
    }
    out.nullable = (schema.flags & ARROW_FLAG_NULLABLE) != 0;
    out.metadata = metadata(schema.metadata, path);
    out.type = type_of(schema, path, depth);
    return out;
  }

  // Walks the block with one cursor: each next_int moves it by four bytes and each string by its
  // length, so the reads must stay in this order. One entry k = v takes 4 + 4 + 1 + 4 + 1 = 14
  // bytes. NULL means no metadata.
  Metadata metadata(const char* encoded, const std::string& path) {
    if (encoded == nullptr) return {};
    // int32 count, then per entry int32 key length, key bytes, int32 value length, value bytes (native endian).
    const char* cursor = encoded;
    // memcpy is used because a length that follows a key of odd size sits at an unaligned address.
    // A negative length has to fail here, as the cast to size_t would make it huge.
    auto next_int = [&](const char* what) {
      int32_t value;
      std::memcpy(&value, cursor, sizeof value);
      cursor += sizeof value;
      if (value < 0) fail(std::string("a non-negative metadata ") + what, std::to_string(value), path);
      return value;
    };
    const int32_t count = next_int("entry count");
    std::vector<std::pair<std::string, std::string>> entries;
    // The count comes from the producer, so at most 1024 slots are reserved up front; a longer
    // list still loads and grows as entries are read.
    entries.reserve(static_cast<size_t>(std::min(count, 1024)));
    for (int32_t entry_idx = 0; entry_idx < count; ++entry_idx) {
      const int32_t key_length = next_int("key length");
      std::string key(cursor, static_cast<size_t>(key_length));
      cursor += key_length;
      const int32_t value_length = next_int("value length");
      std::string value(cursor, static_cast<size_t>(value_length));
      cursor += value_length;
      entries.emplace_back(std::move(key), std::move(value));
    }
    return normalized_metadata(std::move(entries));
  }

 private:
  [[noreturn]] static void fail(std::string_view expected, std::string_view found, const std::string& path) {
    throw_import_error(kOperation, expected, found, path.empty() ? std::string_view("the schema root") : path);
  }

  // Guards the reads that follow: children relies on a non-negative count and a non-NULL array,
  // type_of on a non-NULL format. A count of 0 passes even with a NULL array. The depth limit
  // bounds the recursion; a column starts at 1, so kMaxTypeDepth levels are still accepted.
  static void check_live(const ArrowSchema& schema, const std::string& path, int depth) {
    if (depth > kMaxTypeDepth) {
      fail("at most " + std::to_string(kMaxTypeDepth) + " levels of nesting", "a deeper type", path);
    }
    if (schema.release == nullptr) fail("a live schema", "a released one", path);
    if (schema.format == nullptr) fail("a format string", "none", path);
    if (schema.n_children < 0) fail("a non-negative child count", std::to_string(schema.n_children), path);
    if (schema.n_children > 0 && schema.children == nullptr) {
      fail(std::to_string(schema.n_children) + " children", "no child array", path);
    }
  }

  std::vector<Field> children(const ArrowSchema& schema, std::string& path, int depth) {
    std::vector<Field> out;
    out.reserve(static_cast<size_t>(schema.n_children));
    for (int64_t child_idx = 0; child_idx < schema.n_children; ++child_idx) {
      const ArrowSchema* child = schema.children[child_idx];
      if (child == nullptr) fail("a child schema", "NULL for child " + std::to_string(child_idx), path);
      // A released structure may not be read at all, not even its name.
      if (child->release == nullptr) fail("a live schema", "a released one for child " + std::to_string(child_idx), path);
      // Siblings share the path string, so it is cut back to this length after each child;
      // otherwise the second child's errors would carry the first one's name.
      const size_t mark = path.size();
      append_path_step(path, child->name != nullptr ? child->name : "");
      out.push_back(field(*child, path, depth + 1));
      path.resize(mark);
    }
    return out;
  }

  static void expect_children(const ArrowSchema& schema, int64_t count, std::string_view format,
                              const std::string& path) {
    if (schema.n_children != count) {
      fail(std::to_string(count) + (count == 1 ? " child" : " children") + " for format " +
               debug_quoted(format),
           std::to_string(schema.n_children), path);
    }
  }

  // Parses a decimal int32 (optional leading '-') that must span all of `text`.
  static int32_t parse_int(std::string_view text, std::string_view format, const std::string& path) {
    int32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so the ptr test is what rejects
    // "12x"; ec catches text without digits and values beyond int32. A leading '+' or space fails
    // too.
    if (text.empty() || ec != std::errc() || ptr != end) {
      fail("a format string of the Arrow C data interface", debug_quoted(format), path);
    }
    return value;
  }

  static TimeUnit time_unit(char c, std::string_view format, const std::string& path) {
    switch (c) {
      case 's': return TimeUnit::Second;
      case 'm': return TimeUnit::Millisecond;
      case 'u': return TimeUnit::Microsecond;
      case 'n': return TimeUnit::Nanosecond;
      default: fail("a format string of the Arrow C data interface", debug_quoted(format), path);
    }
  }

  // For a dictionary-encoded field, plain_type still runs first on the field's own format, which
  // yields the index type: format "i" with a dictionary of format "u" becomes a Dictionary with
  // Int32 indices and Utf8 values.
  DataType type_of(const ArrowSchema& schema, std::string& path, int depth) {
    const std::string_view format(schema.format);
    DataType value_type = plain_type(schema, format, path, depth);
    if (schema.dictionary == nullptr) return value_type;
    // A dictionary-encoded field: the format names the index type, the dictionary schema the value type.
    switch (value_type.id) {
      case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
      case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
        break;
      default:
        fail("an integer index type for a dictionary", "format " + debug_quoted(format), path);
    }
    const ArrowSchema& dictionary = *schema.dictionary;
    // Checked before the path gets its suffix, so a released dictionary is reported under the
    // field's own path. depth + 1 makes a chain of dictionaries count against the nesting limit.
    check_live(dictionary, path, depth + 1);
    const size_t mark = path.size();
    path += ".<dictionary>";
    DataType out;
    out.id = TypeId::Dictionary;
    out.index_type = value_type.id;
    out.dictionary_ordered = (schema.flags & ARROW_FLAG_DICTIONARY_ORDERED) != 0;
    out.dictionary = std::make_shared<const DataType>(type_of(dictionary, path, depth + 1));
    path.resize(mark);
    return out;
  }

  // Fills one shared type object: parameters such as width or unit are set first, then leaf or
  // nested adds the id and returns a copy. A parameter set after that copy would be missing from
  // it.
  DataType plain_type(const ArrowSchema& schema, std::string_view format, std::string& path, int depth) {
    DataType type;
    auto unknown = [&]() -> DataType {
      fail("a format string of the Arrow C data interface", debug_quoted(format), path);
    };
    auto leaf = [&](TypeId id) {
      expect_children(schema, 0, format, path);
      type.id = id;
      return type;
    };
    if (format.size() == 1) {
      switch (format[0]) {
        case 'n': return leaf(TypeId::Null);
        case 'b': return leaf(TypeId::Boolean);
        case 'c': return leaf(TypeId::Int8);
        case 'C': return leaf(TypeId::UInt8);
        case 's': return leaf(TypeId::Int16);
        case 'S': return leaf(TypeId::UInt16);
        case 'i': return leaf(TypeId::Int32);
        case 'I': return leaf(TypeId::UInt32);
        case 'l': return leaf(TypeId::Int64);
        case 'L': return leaf(TypeId::UInt64);
        case 'e': return leaf(TypeId::Float16);
        case 'f': return leaf(TypeId::Float32);
        case 'g': return leaf(TypeId::Float64);
        case 'z': return leaf(TypeId::Binary);
        case 'Z': return leaf(TypeId::LargeBinary);
        case 'u': return leaf(TypeId::Utf8);
        case 'U': return leaf(TypeId::LargeUtf8);
        default: return unknown();
      }
    }
    if (format == "vz") return leaf(TypeId::BinaryView);
    if (format == "vu") return leaf(TypeId::Utf8View);
    if (format.starts_with("d:")) {
      // d:precision,scale[,bitwidth]; the bit width defaults to 128.
      std::string_view rest = format.substr(2);
      // "d:10,2" gives precision 10, scale 2 and 128 bits; "d:10,2,64" takes the width from the
      // third part. Without a second comma, substr(0, npos) reads all of rest as the scale. A
      // negative scale is accepted, as only the precision is range-checked.
      const size_t comma = rest.find(',');
      if (comma == std::string_view::npos) return unknown();
      type.precision = parse_int(rest.substr(0, comma), format, path);
      rest = rest.substr(comma + 1);
      const size_t second = rest.find(',');
      type.scale = parse_int(rest.substr(0, second), format, path);
      int32_t bits = 128;
      if (second != std::string_view::npos) bits = parse_int(rest.substr(second + 1), format, path);
      // The widest precision each width holds; anything outside 1..max would not fit the digests' one byte
      // either.
      int32_t max_precision = 0;
      // leaf is called here for its child-count check and its effect on type; the returned copy is
      // dropped, and type itself is returned after the precision test. "d:12,2,32" fails that
      // test, since 12 exceeds 9.
      switch (bits) {
        case 32: leaf(TypeId::Decimal32); max_precision = 9; break;
        case 64: leaf(TypeId::Decimal64); max_precision = 18; break;
        case 128: leaf(TypeId::Decimal128); max_precision = 38; break;
        case 256: leaf(TypeId::Decimal256); max_precision = 76; break;
        default: return unknown();
      }
      if (type.precision < 1 || type.precision > max_precision) {
        fail("a Decimal" + std::to_string(bits) + " precision from 1 to " + std::to_string(max_precision),
             debug_quoted(format), path);
      }
      return type;
    }
    if (format.starts_with("w:")) {
      type.width = parse_int(format.substr(2), format, path);
      if (type.width < 0) fail("a non-negative byte width", debug_quoted(format), path);
      return leaf(TypeId::FixedSizeBinary);
    }
    if (format.size() >= 3 && format[0] == 't') {
      const char kind = format[1];
      const char unit = format[2];
      // Timestamps are matched before the exact-length test because the timezone makes them
      // longer: "tsu:UTC" is microseconds with timezone UTC, while "tsu:" leaves the timezone
      // unset. "tsu" without the colon ends in unknown.
      if (kind == 's' && format.size() >= 4 && format[3] == ':') {
        type.time_unit = time_unit(unit, format, path);
        if (format.size() > 4) type.timezone = std::string(format.substr(4));
        return leaf(TypeId::Timestamp);
      }
      if (format.size() != 3) return unknown();
      if (kind == 'd' && unit == 'D') return leaf(TypeId::Date32);
      if (kind == 'd' && unit == 'm') return leaf(TypeId::Date64);
      if (kind == 't') {
        type.time_unit = time_unit(unit, format, path);
        return leaf(unit == 's' || unit == 'm' ? TypeId::Time32 : TypeId::Time64);
      }
      if (kind == 'D') {
        type.time_unit = time_unit(unit, format, path);
        return leaf(TypeId::Duration);
      }
      if (kind == 'i') {
        if (unit == 'M') type.interval_unit = IntervalUnit::YearMonth;
        else if (unit == 'D') type.interval_unit = IntervalUnit::DayTime;
        else if (unit == 'n') type.interval_unit = IntervalUnit::MonthDayNano;
        else return unknown();
        return leaf(TypeId::Interval);
      }
      return unknown();
    }
    if (format.empty() || format[0] != '+') return unknown();
    // A negative expected_children means any count, as for structs. The count is tested before the
    // children are imported, so a wrong number is reported at the parent's path.
    auto nested = [&](TypeId id, int64_t expected_children) {
      if (expected_children >= 0) expect_children(schema, expected_children, format, path);
      type.id = id;
      type.children = children(schema, path, depth);
      return type;
    };
    if (format == "+l") return nested(TypeId::List, 1);
    if (format == "+L") return nested(TypeId::LargeList, 1);
    if (format == "+vl") return nested(TypeId::ListView, 1);
    if (format == "+vL") return nested(TypeId::LargeListView, 1);
    if (format == "+s") return nested(TypeId::Struct, -1);
    if (format.starts_with("+w:")) {
      type.width = parse_int(format.substr(3), format, path);
      if (type.width < 0) fail("a non-negative list size", debug_quoted(format), path);
      return nested(TypeId::FixedSizeList, 1);
    }
    if (format == "+m") {
      type.keys_sorted = (schema.flags & ARROW_FLAG_MAP_KEYS_SORTED) != 0;
      nested(TypeId::Map, 1);
      // nested has filled type.children with exactly one element by now, so index 0 is valid.
      // MapArray reads keys as field 0 and items as field 1 of the entries, hence the demand for
      // two fields.
      const DataType& entries = type.children[0].type;
      if (entries.id != TypeId::Struct || entries.children.size() != 2) {
        fail("map entries as a struct of two fields", "another entries type", path);
      }
      return type;
    }
    if (format == "+r") {
      nested(TypeId::RunEndEncoded, 2);
      const TypeId ends = type.children[0].type.id;
      if (ends != TypeId::Int16 && ends != TypeId::Int32 && ends != TypeId::Int64) {
        fail("run ends of type Int16, Int32 or Int64", "another run-ends type", path);
      }
      return type;
    }
    if (format.starts_with("+ud:") || format.starts_with("+us:")) {
      type.union_mode = format[2] == 'd' ? UnionMode::Dense : UnionMode::Sparse;
      std::string_view ids = format.substr(4);
      // "+ud:0,5" yields ids 0 and 5 and so needs two children; an empty list yields a union with
      // none. The upper limit of 127 keeps the cast to int8_t exact.
      while (!ids.empty()) {
        const size_t comma = ids.find(',');
        const int32_t id = parse_int(ids.substr(0, comma), format, path);
        if (id < 0 || id > 127) fail("union type ids from 0 to 127", debug_quoted(format), path);
        type.union_type_ids.push_back(static_cast<int8_t>(id));
        if (comma == std::string_view::npos) break;
        ids = ids.substr(comma + 1);
        // A trailing comma leaves ids empty, and without this test the loop would end as if the
        // list were complete.
        if (ids.empty()) return unknown();
      }
      return nested(TypeId::Union, static_cast<int64_t>(type.union_type_ids.size()));
    }
    return unknown();
  }
};

}  // namespace

// Tests release before field does, because the name is read here to start the path. The field
// itself counts as depth 1.
Field import_field(const ArrowSchema& schema) {
  if (schema.release == nullptr) throw_import_error(kOperation, "a live schema", "a released one", "the field");
  std::string path;
  append_path_step(path, schema.name != nullptr ? schema.name : "");
  return SchemaImporter().field(schema, path, 1);
}

// The root never passes through field, so its release, format, dictionary and child list are
// checked here. Its children become the schema's fields directly, and no DataType is made for the
// root.
Schema import_schema(const ArrowSchema& schema) {
  if (schema.release == nullptr) throw_import_error(kOperation, "a live schema", "a released one", "the schema root");
  if (schema.format == nullptr || std::string_view(schema.format) != "+s") {
    throw_import_error(kOperation, "a struct schema (format \"+s\") for a record batch",
                       schema.format == nullptr ? std::string("no format") : "format " + debug_quoted(schema.format),
                       "the schema root");
  }
  if (schema.dictionary != nullptr) {
    throw_import_error(kOperation, "a record-batch schema without a dictionary", "a dictionary", "the schema root");
  }
  SchemaImporter importer;
  std::string path;
  Schema out;
  out.metadata = importer.metadata(schema.metadata, path);
  if (schema.n_children < 0 || (schema.n_children > 0 && schema.children == nullptr)) {
    throw_import_error(kOperation, "a child list", "a count of " + std::to_string(schema.n_children), "the schema root");
  }
  out.fields.reserve(static_cast<size_t>(schema.n_children));
  for (int64_t field_idx = 0; field_idx < schema.n_children; ++field_idx) {
    const ArrowSchema* child = schema.children[field_idx];
    // A NULL child has to be caught before the dereference below; import_field would refuse a
    // released one too, but without naming its index.
    if (child == nullptr || child->release == nullptr) {
      throw_import_error(kOperation, "a live child schema",
                         (child == nullptr ? "NULL for child " : "a released one for child ") + std::to_string(field_idx),
                         "the schema root");
    }
    out.fields.push_back(import_field(*child));
  }
  return out;
}

}  // namespace qv::arrow
