/*
 * Compiles a parsed contract against a schema by first settling which columns must exist and, for
 * version 2, whether their types match, then building column kernels, row rules and dataset rules
 * into one plan. Version 1 and version 2 share the kernel loop through callbacks that say which
 * entries need a kernel and how to compile it. Steps report failure by throwing, so their order
 * decides which error a caller sees. The schema is handed to the plan last, since the steps before
 * still read it.
 */
#include "plan/compiled_plan.h"

#include "arrow/display_text.h"
#include "contract/contract_errors.h"

namespace qv {

namespace {

using arrow::TypeId;

std::string column_path(const std::string& column) { return append_json_path("$.columns", column); }

// Only the wording varies; the code and the path are the same for both forms, so callers that
// match on those see no difference.
EngineError absent_column(const std::string& column, bool required_wording) {
  const std::string prefix = required_wording ? "Required contract column `" : "Contract column `";
  return EngineError::contract(ErrorCode::MissingColumn, prefix + column + "` is absent from the Arrow schema",
                               column_path(column));
}

// `required` is left out on purpose: presence is settled by the column checks, so a column that is
// merely required needs no kernel.
bool has_column_rule(const RuleAst& rule) {
  return rule.not_null || rule.unique || rule.min || rule.max || rule.nan || rule.pattern || rule.allowed;
}

// Drops the declared type and the length limits, which RuleAst cannot carry. The type is checked
// in check_columns_v2, and the limits reach compile_column_kernel as separate arguments.
RuleAst column_rule_part(const RuleAstV2& rule) {
  RuleAst out;
  out.required = rule.required;
  out.not_null = rule.not_null;
  out.unique = rule.unique;
  out.min = rule.min;
  out.max = rule.max;
  out.nan = rule.nan;
  out.pattern = rule.pattern;
  out.allowed = rule.allowed;
  return out;
}

bool makes_kernel_v2(const RuleAstV2& rule) {
  return has_column_rule(column_rule_part(rule)) || rule.min_length || rule.max_length;
}

TypeId primitive_type_id(PrimitiveTypeAst type) {
  // Indexed by the numeric value of the enumerator, so the entries must stay in the declaration
  // order of PrimitiveTypeAst. An enumerator inserted in the middle without a matching entry here
  // would shift every later type.
  static constexpr TypeId kIds[] = {
      TypeId::Boolean, TypeId::Int8,    TypeId::Int16,  TypeId::Int32,     TypeId::Int64,
      TypeId::UInt8,   TypeId::UInt16,  TypeId::UInt32, TypeId::UInt64,    TypeId::Float32,
      TypeId::Float64, TypeId::Date32,  TypeId::Date64, TypeId::Utf8,      TypeId::LargeUtf8,
      TypeId::Utf8View, TypeId::Binary, TypeId::LargeBinary, TypeId::BinaryView};
  return kIds[static_cast<size_t>(type)];
}

arrow::TimeUnit declared_unit(TimeUnitAst unit) {
  switch (unit) {
    case TimeUnitAst::S: return arrow::TimeUnit::Second;
    case TimeUnitAst::Ms: return arrow::TimeUnit::Millisecond;
    case TimeUnitAst::Us: return arrow::TimeUnit::Microsecond;
    case TimeUnitAst::Ns: return arrow::TimeUnit::Nanosecond;
  }
  // Reached only for a value outside the enumerators. Keeping it out of a `default` label lets the
  // compiler warn when a new unit lacks a case.
  return arrow::TimeUnit::Second;
}

//! Step 2 for version 1: presence only.
void check_columns_v1(const ContractAst& contract, const arrow::Schema& schema) {
  for (const auto& [name, rule] : contract.columns) {
    if (find_column(schema, name)) continue;
    // Tested before the other rules, so a column that is both required and ruled gets the
    // "Required" wording. An absent column with neither is passed over.
    if (rule.required) throw absent_column(name, true);
    if (has_column_rule(rule)) throw absent_column(name, false);
  }
}

//! Step 2 for version 2: presence and declared type, column by column in name order.
void check_columns_v2(const ContractAstV2& contract, const arrow::Schema& schema) {
  for (const auto& [name, rule] : contract.columns) {
    const std::optional<size_t> index = find_column(schema, name);
    if (!index) {
      // A declared type alone makes the column mandatory, even with `required` false and no other
      // rule. Only an entry with none of these may be absent.
      if (rule.required || makes_kernel_v2(rule) || rule.type) throw absent_column(name, false);
      continue;
    }
    const arrow::DataType& type = schema.fields[*index].type;
    if (rule.type && !declared_type_matches(*rule.type, type)) {
      throw EngineError::contract(ErrorCode::ContractTypeMismatch,
                                  "Column `" + name + "` requires `" + describe_type_ast(*rule.type) + "`, found `" +
                                      arrow::display_text(type) + "`",
                                  append_json_path(column_path(name), "type"));
    }
  }
}

//! Step 3: one kernel per schema field whose contract entry makes one, in schema order.
template <class Columns, class MakesKernel, class Compile>
std::vector<ColumnKernel> compile_kernels(const SchemaRef& schema, const Columns& columns, MakesKernel makes_kernel,
                                          Compile compile) {
  std::vector<ColumnKernel> kernels;
  for (size_t field_idx = 0; field_idx < schema->fields.size(); ++field_idx) {
    const arrow::Field& field = schema->fields[field_idx];
    const auto entry = columns.find(field.name);
    // Walking the schema and looking up the contract gives schema order whatever the order of the
    // entries. An entry without a field is never visited, so the presence checks must have run
    // before this loop.
    if (entry == columns.end() || !makes_kernel(entry->second)) continue;
    const ValueKind kind = value_kind_of(field.type);
    ColumnKernel kernel = compile(field.name, field.type, kind, entry->second);
    // These three are set after compiling because the compile callback returns a kernel that knows
    // nothing of its position.
    kernel.index = field_idx;
    kernel.field = shared_field(schema, field_idx);
    kernel.kind = kind;
    kernels.push_back(std::move(kernel));
  }
  return kernels;
}

// The sequence of blocks fixes which error wins: an absent null_ratio column is reported before a
// bad bound in `sum`. Rules taken one at a time receive their position in the contract's array,
// which the error path needs; the other kinds hand over their whole list.
void compile_dataset_rules(const DatasetRulesAst& rules, const SchemaRef& schema, CompiledPlan& plan) {
  for (const auto& [column, range] : rules.null_ratio) {
    plan.null_ratio.push_back(resolve_dataset_rule_column(schema, column, range, "null_ratio"));
  }
  for (const auto& [column, range] : rules.distinct_count) {
    plan.distinct_count.push_back(compile_distinct_count_rule(schema, column, range));
  }
  for (const auto& [column, range] : rules.distinct_ratio) {
    // Shares the resolver of null_ratio, as both hold a column and a ratio range; the last
    // argument changes only the error path.
    plan.distinct_ratio.push_back(resolve_dataset_rule_column(schema, column, range, "distinct_ratio"));
  }
  plan.composite_unique = compile_composite_unique_rule(schema, rules.composite_unique);
  plan.references = compile_reference_rule(schema, rules.references);
  for (size_t i = 0; i < rules.monotonicity.size(); ++i) {
    plan.monotonicity.push_back(compile_monotonicity_rule(schema, rules.monotonicity[i], i));
  }
  for (size_t i = 0; i < rules.gap_detection.size(); ++i) {
    plan.gap_detection.push_back(compile_gap_rule(schema, rules.gap_detection[i], i));
  }
  plan.mutually_exclusive = compile_mutually_exclusive_rule(schema, rules.mutually_exclusive);
  for (size_t i = 0; i < rules.sum.size(); ++i) plan.sum.push_back(compile_sum_rule(schema, rules.sum[i], i));
  // Mean and std_dev rules end up in one list, but each loop counts from 0 so that a path such as
  // `std_dev[0]` matches the contract's own array rather than the place in the merged list.
  for (size_t i = 0; i < rules.mean.size(); ++i) {
    plan.statistic.push_back(compile_statistic_rule(schema, rules.mean[i], i, StatisticKind::Mean, "mean"));
  }
  for (size_t i = 0; i < rules.std_dev.size(); ++i) {
    plan.statistic.push_back(compile_statistic_rule(schema, rules.std_dev[i], i, StatisticKind::StdDev, "std_dev"));
  }
  plan.conditional_unique = compile_conditional_unique_rule(schema, rules.conditional_unique);
  plan.row_count_delta = compile_row_count_delta_rule(schema, rules.row_count_delta);
  for (size_t i = 0; i < rules.balance_equal.size(); ++i) {
    plan.balance_equal.push_back(compile_balance_rule(schema, rules.balance_equal[i], i));
  }
  for (size_t i = 0; i < rules.max_dominant_value_ratio.size(); ++i) {
    plan.max_dominant_value_ratio.push_back(compile_dominant_value_rule(schema, rules.max_dominant_value_ratio[i], i));
  }
}

}  // namespace

// The match is exact, with no widening: a declared Utf8 refuses LargeUtf8, and a decimal of
// precision 10 and scale 2 refuses one of precision 12 and scale 2.
bool declared_type_matches(const TypeAst& declared, const arrow::DataType& type) {
  if (const auto* primitive = std::get_if<PrimitiveTypeAst>(&declared.value)) {
    return type.id == primitive_type_id(*primitive);
  }
  const auto& parameterized = std::get<ParameterizedTypeAst>(declared.value);
  if (const auto* decimal = std::get_if<Decimal128TypeAst>(&parameterized.value)) {
    return type.id == TypeId::Decimal128 && type.precision == decimal->precision && type.scale == decimal->scale;
  }
  const auto& timestamp = std::get<TimestampTypeAst>(parameterized.value);
  // Time zones are compared as they stand, with no normalisation in this function, so the unit and
  // the zone must both agree.
  return type.id == TypeId::Timestamp && type.time_unit == declared_unit(timestamp.unit) &&
         type.timezone == timestamp.timezone;
}

CompiledPlan compile_contract(const ContractDocument& document, SchemaRef schema) {
  CompiledPlan plan;
  if (document.is_v1()) {
    const ContractAst& contract = document.v1();
    check_columns_v1(contract, *schema);
    plan.column_kernels = compile_kernels(
        schema, contract.columns, has_column_rule,
        [](const std::string& name, const arrow::DataType& type, ValueKind kind, const RuleAst& rule) {
          // Version 1 has no length limits, hence the two empty arguments.
          return compile_column_kernel(name, type, kind, rule, std::nullopt, std::nullopt);
        });
    plan.max_findings = contract.max_findings;
    plan.is_v2 = false;
  } else {
    const ContractAstV2& contract = document.v2();
    // Comes before any look at the schema, so a draft is refused as a draft even when its columns
    // are absent or mistyped.
    if (contract.status == ContractStatus::Draft) {
      throw EngineError::contract(
          ErrorCode::ContractDraft,
          "Draft contracts cannot be executed; review the suggested rules and set `status` to `active`", "$.status");
    }
    // Must precede the kernels: compile_kernels skips entries that have no field, so an absent
    // column would otherwise lose its rules without an error.
    check_columns_v2(contract, *schema);
    plan.column_kernels = compile_kernels(
        schema, contract.columns, makes_kernel_v2,
        [](const std::string& name, const arrow::DataType& type, ValueKind kind, const RuleAstV2& rule) {
          return compile_column_kernel(name, type, kind, column_rule_part(rule), rule.min_length, rule.max_length);
        });
    plan.row_rules = compile_row_rules(contract.row_rules, schema);
    compile_dataset_rules(contract.dataset_rules, schema, plan);
    // Copied as read; it names no column, so there is nothing to resolve against the schema.
    plan.row_count = contract.dataset_rules.row_count;
    plan.max_findings = contract.max_findings;
    plan.is_v2 = true;
  }
  // `schema` is empty after this move, so any step that reads it belongs above.
  plan.schema = std::move(schema);
  return plan;
}

}  // namespace qv
