/*
 * Puts metadata into canonical order, answers layout questions about a type, and compares types,
 * fields and schemas by value. The comparisons are mutually recursive: a schema compares its
 * fields, a field compares its type, and a type compares its dictionary and child fields. The
 * metadata switch is passed down unchanged, so it governs each nested level alike. No state is
 * kept between calls.
 */
#include "arrow/data_type.h"

#include <algorithm>

namespace qv::arrow {

Metadata normalized_metadata(std::vector<std::pair<std::string, std::string>> entries) {
  // Stability matters here: entries with equal keys stay in input order, so the overwrite below
  // ends with the last one. For example b=1, a=2, b=3 sorts to a=2, b=1, b=3 and yields a=2, b=3.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Metadata out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    if (!out.empty() && out.back().first == entry.first) {
      out.back().second = std::move(entry.second);
    } else {
      out.push_back(std::move(entry));
    }
  }
  return out;
}

int32_t fixed_byte_width(const DataType& type) {
  switch (type.id) {
    case TypeId::Int8:
    case TypeId::UInt8:
      return 1;
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Float16:
      return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Date32:
    case TypeId::Time32:
    case TypeId::Decimal32:
      return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::Decimal64:
      return 8;
    case TypeId::Decimal128:
      return 16;
    case TypeId::Decimal256:
      return 32;
    case TypeId::Interval:
      switch (type.interval_unit) {
        case IntervalUnit::YearMonth: return 4;
        case IntervalUnit::DayTime: return 8;
        case IntervalUnit::MonthDayNano: return 16;
      }
      return 0;
    case TypeId::FixedSizeBinary:
      return type.width;
    // FixedSizeList lands here too, because its width counts children and not bytes.
    default:
      return 0;
  }
}

bool has_validity_buffer(TypeId id) {
  return id != TypeId::Null && id != TypeId::Union && id != TypeId::RunEndEncoded;
}

bool equal_types(const DataType& a, const DataType& b, bool with_metadata) {
  // Every parameter is compared whatever the id, so a value left in a field that the type does not
  // use still makes two types unequal. The child counts must match before the loop below may index
  // both vectors with one counter.
  if (a.id != b.id || a.time_unit != b.time_unit || a.interval_unit != b.interval_unit ||
      a.timezone != b.timezone || a.width != b.width || a.precision != b.precision || a.scale != b.scale ||
      a.union_mode != b.union_mode || a.union_type_ids != b.union_type_ids || a.keys_sorted != b.keys_sorted ||
      a.index_type != b.index_type || a.dictionary_ordered != b.dictionary_ordered ||
      a.children.size() != b.children.size()) {
    return false;
  }
  // With this check passed, both dictionaries are null or both are set, so testing one is enough
  // before dereferencing both.
  if ((a.dictionary == nullptr) != (b.dictionary == nullptr)) return false;
  if (a.dictionary != nullptr && !equal_types(*a.dictionary, *b.dictionary, with_metadata)) return false;
  for (size_t child_idx = 0; child_idx < a.children.size(); ++child_idx) {
    if (!equal_fields(a.children[child_idx], b.children[child_idx], with_metadata)) return false;
  }
  return true;
}

bool equal_fields(const Field& a, const Field& b, bool with_metadata) {
  return a.name == b.name && a.nullable == b.nullable && (!with_metadata || a.metadata == b.metadata) &&
         equal_types(a.type, b.type, with_metadata);
}

bool equal_schemas(const Schema& a, const Schema& b, bool with_metadata) {
  if (a.fields.size() != b.fields.size()) return false;
  if (with_metadata && a.metadata != b.metadata) return false;
  for (size_t field_idx = 0; field_idx < a.fields.size(); ++field_idx) {
    if (!equal_fields(a.fields[field_idx], b.fields[field_idx], with_metadata)) return false;
  }
  return true;
}

}  // namespace qv::arrow
