/*
 * Compiles the parsed lists of five dataset-rule types into records through one loop shape: build
 * the entry's contract path, check or resolve its parts, append a record. Output order therefore
 * matches input order, and an empty list gives an empty result. Column names go through
 * resolve_key_column, which yields a schema position or throws. A throw discards the partly filled
 * vector, so a caller gets a whole list or none of it.
 */
#include "plan/dataset_key_rules.h"

#include <cmath>

namespace qv {

namespace {

// Kind "references" at position 2 gives `$.dataset_rules.references[2]`. Positions count from zero
// within one kind's list, and callers append the member name, such as `.columns`.
std::string rule_path(std::string_view kind, size_t position) {
  return "$.dataset_rules." + std::string(kind) + "[" + std::to_string(position) + "]";
}

EngineError invalid_bound(std::string message, std::string path) {
  return EngineError::contract(ErrorCode::ContractInvalidBound, std::move(message), std::move(path));
}

// Entry j of the result belongs to columns[j]. An empty list passes through as an empty vector, so
// a caller that needs a minimum count tests it before calling.
std::vector<size_t> resolve_key_columns(const SchemaRef& schema, const std::vector<std::string>& columns,
                                        std::string_view message_prefix, const std::string& list_path) {
  std::vector<size_t> indices;
  indices.reserve(columns.size());
  for (size_t j = 0; j < columns.size(); ++j) {
    indices.push_back(resolve_key_column(schema, columns[j], j, message_prefix, list_path));
  }
  return indices;
}

}  // namespace

size_t resolve_key_column(const SchemaRef& schema, const std::string& column, size_t j, std::string_view message_prefix,
                          const std::string& list_path) {
  const std::optional<size_t> index = find_column(*schema, column);
  if (!index) {
    // The prefix must bring its own trailing space, since none is added: "Composite key column "
    // with column `id` at j = 1 gives "Composite key column `id` is absent" at a path ending in
    // `[1]`.
    throw EngineError::contract(ErrorCode::MissingColumn, std::string(message_prefix) + "`" + column + "` is absent",
                                list_path + "[" + std::to_string(j) + "]");
  }
  return *index;
}

std::vector<CompositeUniqueRule> compile_composite_unique_rule(const SchemaRef& schema,
                                                               const std::vector<CompositeUniqueAst>& rules) {
  std::vector<CompositeUniqueRule> out;
  for (size_t position = 0; position < rules.size(); ++position) {
    const CompositeUniqueAst& rule = rules[position];
    std::vector<size_t> indices = resolve_key_columns(schema, rule.columns, "Composite key column ",
                                                      rule_path("composite_unique", position) + ".columns");
    out.push_back(CompositeUniqueRule{rule.name, std::move(indices), rule.nulls});
  }
  return out;
}

std::vector<ReferenceRule> compile_reference_rule(const SchemaRef& schema, const std::vector<ReferenceAst>& rules) {
  std::vector<ReferenceRule> out;
  for (size_t position = 0; position < rules.size(); ++position) {
    const ReferenceAst& rule = rules[position];
    const std::string list_path = rule_path("references", position) + ".columns";
    ReferenceRule compiled;
    // Pushes position and field in the same pass, which keeps the two vectors equal in length and
    // order. The plan digest walks both with one counter and relies on that.
    for (size_t j = 0; j < rule.columns.size(); ++j) {
      const size_t index = resolve_key_column(schema, rule.columns[j], j, "Reference key column ", list_path);
      compiled.indices.push_back(index);
      compiled.key_fields.push_back(shared_field(schema, index));
    }
    compiled.name = rule.name;
    compiled.reference = rule.reference;
    compiled.reference_columns = rule.reference_columns;
    compiled.nulls = rule.nulls;
    out.push_back(std::move(compiled));
  }
  return out;
}

std::vector<MutuallyExclusiveRule> compile_mutually_exclusive_rule(const SchemaRef& schema,
                                                                   const std::vector<MutuallyExclusiveAst>& rules) {
  std::vector<MutuallyExclusiveRule> out;
  for (size_t position = 0; position < rules.size(); ++position) {
    const MutuallyExclusiveAst& rule = rules[position];
    const std::string list_path = rule_path("mutually_exclusive", position) + ".columns";
    // Runs before any name is looked up, so a one-column list that names an absent column reports
    // the bound error, not MissingColumn.
    if (rule.columns.size() < 2) throw invalid_bound("`mutually_exclusive` needs at least two columns", list_path);
    std::vector<size_t> indices = resolve_key_columns(schema, rule.columns, "Mutually exclusive column ", list_path);
    out.push_back(MutuallyExclusiveRule{rule.name, std::move(indices), rule.columns, rule.mode});
  }
  return out;
}

std::vector<ConditionalUniqueRule> compile_conditional_unique_rule(const SchemaRef& schema,
                                                                   const std::vector<ConditionalUniqueAst>& rules) {
  std::vector<ConditionalUniqueRule> out;
  for (size_t position = 0; position < rules.size(); ++position) {
    const ConditionalUniqueAst& rule = rules[position];
    const std::string base = rule_path("conditional_unique", position);
    // Upholds the rule that a compiled record has at least one index; resolve_key_columns would
    // accept the empty list.
    if (rule.columns.empty()) throw invalid_bound("`conditional_unique` needs at least one column", base + ".columns");
    std::vector<size_t> indices = resolve_key_columns(schema, rule.columns, "Conditional key column ", base + ".columns");
    // Compiled after the key columns, so when both a key column and the condition are wrong, the
    // key column's error is the one reported.
    CompiledCompare when = compile_relational_compare(rule.when, schema, base + ".when");
    out.push_back(ConditionalUniqueRule{rule.name, std::move(indices), rule.nulls, std::move(when)});
  }
  return out;
}

// The schema goes unused because this rule names another dataset and no column.
std::vector<RowCountDeltaRule> compile_row_count_delta_rule(const SchemaRef&, const std::vector<RowCountDeltaAst>& rules) {
  std::vector<RowCountDeltaRule> out;
  for (size_t position = 0; position < rules.size(); ++position) {
    const RowCountDeltaAst& rule = rules[position];
    const std::string base = rule_path("row_count_delta", position);
    // An absent ratio skips the test. NaN and both infinities are refused here, while zero and
    // negative numbers pass.
    if (rule.min_ratio && !std::isfinite(*rule.min_ratio)) {
      throw invalid_bound("`min_ratio` must be a finite number", base + ".min_ratio");
    }
    if (rule.max_ratio && !std::isfinite(*rule.max_ratio)) {
      throw invalid_bound("`max_ratio` must be a finite number", base + ".max_ratio");
    }
    // Comes last, so a non-finite ratio in the same entry is reported ahead of an empty name.
    if (rule.against_reference.empty()) {
      throw invalid_bound("`against_reference` must name a dataset", base + ".against_reference");
    }
    out.push_back(RowCountDeltaRule{rule.name, rule.against_reference, rule.min_ratio, rule.max_ratio});
  }
  return out;
}

}  // namespace qv
