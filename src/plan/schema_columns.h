// Column lookup in the schema a plan is compiled against, shared by every compile step.
//
// A name is looked up as the first field whose name is byte-equal to it: nothing is trimmed, folded or
// normalised, and of two fields with one name the first wins. Resolved columns hold their field by a shared
// reference that aliases the schema, so the plan and its rules keep the schema alive without copying fields.
// Pure, thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "arrow/data_type.h"
#include "plan/value_kind.h"

namespace qv {

using SchemaRef = std::shared_ptr<const arrow::Schema>;
using FieldRef = std::shared_ptr<const arrow::Field>;

//! A column resolved to its schema position.
struct ResolvedColumn {
  size_t index = 0;
  FieldRef field;
  ValueKind kind;
};

//! The position of the first field named `name`, or none.
std::optional<size_t> find_column(const arrow::Schema& schema, std::string_view name);

//! A shared reference to field `index` of `schema` that keeps the schema alive.
FieldRef shared_field(const SchemaRef& schema, size_t index);

//! find_column with the field and its kind.
std::optional<ResolvedColumn> resolve_column(const SchemaRef& schema, std::string_view name);

}  // namespace qv
