/*
 * Finds a column by scanning the schema's fields in order, then pairs its position with an
 * aliasing field pointer and the kind derived from the field's type.
 */
#include "plan/schema_columns.h"

namespace qv {

std::optional<size_t> find_column(const arrow::Schema& schema, std::string_view name) {
  for (size_t field_idx = 0; field_idx < schema.fields.size(); ++field_idx) {
    if (schema.fields[field_idx].name == name) return field_idx;
  }
  return std::nullopt;
}

// `index` is not range-checked here; resolve_column passes only a position that find_column
// returned.
FieldRef shared_field(const SchemaRef& schema, size_t index) { return FieldRef(schema, &schema->fields[index]); }

std::optional<ResolvedColumn> resolve_column(const SchemaRef& schema, std::string_view name) {
  const std::optional<size_t> index = find_column(*schema, name);
  if (!index) return std::nullopt;
  const arrow::Field& field = schema->fields[*index];
  return ResolvedColumn{*index, shared_field(schema, *index), value_kind_of(field.type)};
}

}  // namespace qv
