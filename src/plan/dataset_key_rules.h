// Compiled dataset rules that tie rows together through key columns, or measure the data against a bound
// reference dataset: composite_unique, references, mutually_exclusive, conditional_unique, row_count_delta.
//
// Key columns are resolved one by one in list order (repeats kept); no column type is restricted here, since
// the key encoding decides at run time what it can encode. Reference datasets are not looked at: they are bound
// when the data is read. What the contract reader already refused (short composite keys, malformed reference
// rules) is not tested again. Errors are coded contract errors; the first ends the compile. Records are
// immutable once built; key fields are shared with the schema. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "contract/dataset_rules.h"
#include "plan/row_rule.h"
#include "plan/schema_columns.h"

namespace qv {

struct CompositeUniqueRule {
  std::string name;
  std::vector<size_t> indices;
  KeyNulls nulls = KeyNulls::Equal;
};

struct ReferenceRule {
  std::string name;
  std::string reference;
  std::vector<size_t> indices;              //!< local key columns, in key order
  std::vector<FieldRef> key_fields;         //!< their fields, same order and length as indices
  std::vector<std::string> reference_columns;
  RuleNulls nulls = RuleNulls::Skip;
};

struct MutuallyExclusiveRule {
  std::string name;
  std::vector<size_t> indices;
  std::vector<std::string> columns;  //!< as written (not hashed)
  ExclusiveMode mode = ExclusiveMode::AtMostOne;
};

struct ConditionalUniqueRule {
  std::string name;
  std::vector<size_t> indices;  //!< never empty
  KeyNulls nulls = KeyNulls::Equal;
  CompiledCompare when;
};

struct RowCountDeltaRule {
  std::string name;
  std::string against_reference;  //!< never empty
  std::optional<double> min_ratio;  //!< finite
  std::optional<double> max_ratio;  //!< finite
};

std::vector<CompositeUniqueRule> compile_composite_unique_rule(const SchemaRef& schema,
                                                               const std::vector<CompositeUniqueAst>& rules);
std::vector<ReferenceRule> compile_reference_rule(const SchemaRef& schema, const std::vector<ReferenceAst>& rules);
std::vector<MutuallyExclusiveRule> compile_mutually_exclusive_rule(const SchemaRef& schema,
                                                                   const std::vector<MutuallyExclusiveAst>& rules);
std::vector<ConditionalUniqueRule> compile_conditional_unique_rule(const SchemaRef& schema,
                                                                   const std::vector<ConditionalUniqueAst>& rules);
std::vector<RowCountDeltaRule> compile_row_count_delta_rule(const SchemaRef& schema,
                                                            const std::vector<RowCountDeltaAst>& rules);

//! The schema position of key column `column`, or MissingColumn with `message_prefix` + "`{column}` is absent"
//! at `list_path` + "[j]".
size_t resolve_key_column(const SchemaRef& schema, const std::string& column, size_t j, std::string_view message_prefix,
                          const std::string& list_path);

}  // namespace qv
