#include "arrow/schema_difference.h"

#include <algorithm>
#include <vector>

#include "arrow/display_text.h"
#include "text/debug_quote.h"

namespace qv::arrow {
namespace {

// "has metadata key "k" in train only" or "has different values for metadata key "k"", for the first key in
// key order that differs; empty when the two are equal. Both are sorted by key, keys unique.
std::string metadata_difference(const Metadata& left, const Metadata& right, SchemaSides sides) {
  size_t l = 0, r = 0;
  while (l < left.size() || r < right.size()) {
    if (r == right.size() || (l < left.size() && left[l].first < right[r].first)) {
      return "has metadata key " + debug_quoted(left[l].first) + " in " + std::string(sides.left) + " only";
    }
    if (l == left.size() || right[r].first < left[l].first) {
      return "has metadata key " + debug_quoted(right[r].first) + " in " + std::string(sides.right) + " only";
    }
    if (left[l].second != right[r].second) {
      return "has different values for metadata key " + debug_quoted(left[l].first);
    }
    ++l, ++r;
  }
  return "";
}

// The first position at or after `from` that holds a field named `name`, or fields.size().
size_t find_field(const std::vector<Field>& fields, const std::string& name, size_t from) {
  for (size_t i = from; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  return fields.size();
}

std::string field_label(size_t position, const std::string& name) {
  return "field " + std::to_string(position) + " " + debug_quoted(name);
}

}  // namespace

std::string field_difference(const Field& left, const Field& right, std::string_view label, SchemaSides sides,
                             bool with_metadata) {
  const std::string in_left = " in " + std::string(sides.left);
  const std::string in_right = " in " + std::string(sides.right);
  const std::string left_type = display_text(left.type);
  const std::string right_type = display_text(right.type);
  std::string out(label);
  if (left_type != right_type) return out + " is " + left_type + in_left + " and " + right_type + in_right;
  if (left.nullable != right.nullable) {
    const char* left_text = left.nullable ? "nullable" : "non-null";
    const char* right_text = right.nullable ? "nullable" : "non-null";
    return out + " is " + left_text + in_left + " and " + right_text + in_right;
  }
  if (with_metadata) {
    const std::string metadata = metadata_difference(left.metadata, right.metadata, sides);
    if (!metadata.empty()) return out + " " + metadata;
  }
  // The display text shows every parameter and nested field but a few flags (such as a dictionary's order).
  if (!equal_types(left.type, right.type, with_metadata)) {
    return out + " differs in a type parameter that its text " + left_type + " does not show";
  }
  return "";
}

std::string schema_difference(const Schema& left, const Schema& right, SchemaSides sides, bool with_metadata) {
  const size_t common = std::min(left.fields.size(), right.fields.size());
  for (size_t i = 0; i < common; ++i) {
    const Field& a = left.fields[i];
    const Field& b = right.fields[i];
    if (a.name != b.name) {
      // Every earlier field has the same name on both sides, so a name found further on was moved.
      const auto moved = [&](const std::string& name, size_t at_left, size_t at_right) {
        return "field " + debug_quoted(name) + " is at position " + std::to_string(at_left) + " in " +
               std::string(sides.left) + " and " + std::to_string(at_right) + " in " + std::string(sides.right);
      };
      if (const size_t j = find_field(right.fields, a.name, i + 1); j < right.fields.size()) return moved(a.name, i, j);
      if (const size_t j = find_field(left.fields, b.name, i + 1); j < left.fields.size()) return moved(b.name, j, i);
      return "field " + std::to_string(i) + " is " + debug_quoted(a.name) + " in " + std::string(sides.left) +
             " and " + debug_quoted(b.name) + " in " + std::string(sides.right);
    }
    std::string difference = field_difference(a, b, field_label(i, a.name), sides, with_metadata);
    if (!difference.empty()) return difference;
  }
  if (left.fields.size() != right.fields.size()) {
    const bool left_longer = left.fields.size() > right.fields.size();
    const Field& extra = (left_longer ? left : right).fields[common];
    return field_label(common, extra.name) + " is in " + std::string(left_longer ? sides.left : sides.right) +
           " only";
  }
  if (with_metadata) {
    const std::string metadata = metadata_difference(left.metadata, right.metadata, sides);
    if (!metadata.empty()) return "the schema " + metadata;
  }
  return "";
}

}  // namespace qv::arrow
