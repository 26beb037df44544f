/*
 * Turns the declared rules of one column into a typed form ready to run, or throws a contract
 * error whose path leads to the column or to the rule at fault. Kind checks come ahead of parsing,
 * so a bound or pattern is compiled only for a kind that can use it. The index, field and kind of
 * the result keep their defaults until the caller fills them in.
 */
#include "plan/column_kernel.h"

#include "arrow/display_text.h"
#include "contract/contract_errors.h"

namespace qv {

namespace {

std::string column_path(std::string_view column) { return append_json_path("$.columns", column); }

}  // namespace

EngineError rule_type_error(std::string_view column, const arrow::DataType& type, std::string_view rule,
                            std::string_view needs) {
  std::string message = "Rule `" + std::string(rule) + "` on column `" + std::string(column) + "` requires " +
                        std::string(needs) + " values, found `" + arrow::display_text(type) + "`";
  return EngineError::contract(ErrorCode::ContractTypeMismatch, std::move(message),
                               append_json_path(column_path(column), rule));
}

ColumnKernel compile_column_kernel(std::string_view column, const arrow::DataType& type, ValueKind kind,
                                   const RuleAst& rule, std::optional<uint64_t> min_length,
                                   std::optional<uint64_t> max_length) {
  const std::string path = column_path(column);

  // With both bounds declared on an unsuitable kind the error names `min`; `max` is named only
  // when it stands alone.
  if ((rule.min || rule.max) && !is_bound_kind(kind)) {
    throw rule_type_error(column, type, rule.min ? "min" : "max", "numeric, decimal, date, or timestamp");
  }
  if (rule.pattern && !is_utf8_kind(kind)) throw rule_type_error(column, type, "pattern", "UTF-8");
  if (rule.allowed && !is_utf8_kind(kind)) throw rule_type_error(column, type, "allowed", "UTF-8");
  if (rule.nan && !is_float_kind(kind)) throw rule_type_error(column, type, "nan", "floating point");
  if (rule.unique && kind.code == ValueKindCode::NullOnly) {
    throw rule_type_error(column, type, "unique", "canonically encodable");
  }

  ColumnKernel kernel;
  if (rule.min) kernel.min = parse_typed_bound(rule.min->text, type, append_json_path(path, "min"));
  if (rule.max) kernel.max = parse_typed_bound(rule.max->text, type, append_json_path(path, "max"));
  // Equal bounds pass, so min 5 with max 5 admits exactly one value. The error carries the
  // column's path, as neither bound alone is at fault.
  if (kernel.min && kernel.max && compare_bounds(*kernel.min, *kernel.max) > 0) {
    throw EngineError::contract(ErrorCode::ContractInvalidBound,
                                "Contract minimum exceeds maximum for column `" + std::string(column) + "`", path);
  }

  if (rule.pattern) {
    try {
      // Compiled before its source is copied: a large pattern's peak is RE2's, without a second copy beside it.
      std::shared_ptr<const CompiledRegex> regex = compile_regex(*rule.pattern);
      kernel.pattern = CompiledPattern{*rule.pattern, std::move(regex)};
    } catch (const EngineError& error) {
      throw EngineError::contract(
          ErrorCode::ContractInvalidBound,
          "Invalid regular expression for column `" + std::string(column) + "`: " + error_message(error),
          append_json_path(path, "pattern"));
    }
  }

  // Duplicate entries collapse in the set. An empty list still gives a non-null, empty allowlist,
  // which is distinct from the null that means no `allowed` rule.
  if (rule.allowed) kernel.allowed = std::make_shared<const Allowlist>(rule.allowed->begin(), rule.allowed->end());

  if (min_length && max_length && *min_length > *max_length) {
    throw EngineError::contract(ErrorCode::ContractInvalidBound,
                                "`min_length` exceeds `max_length` for column `" + std::string(column) + "`",
                                append_json_path(path, "min_length"));
  }

  kernel.required = rule.required;
  kernel.not_null = rule.not_null;
  kernel.unique = rule.unique;
  // A column with only `min` gets nan_checked true and nan_allowed false, because an absent policy
  // never equals Allow.
  kernel.nan_checked = rule.min || rule.max || rule.nan;
  kernel.nan_allowed = rule.nan == NanPolicy::Allow;
  kernel.min_length = min_length;
  kernel.max_length = max_length;
  return kernel;
}

}  // namespace qv
