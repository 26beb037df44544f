/*
 * Turns parsed row rules into compiled ones, in list order. A rule with a comparison goes straight
 * to compile_relational_compare; otherwise it is treated as conditional, which compiles its column
 * assertion and then uses the same comparison code for `when`. A comparison resolves its columns
 * before it types a literal, because the literal takes its type from the column opposite, and only
 * then checks the pair as a whole. Errors are thrown with the JSON path built up on the way down,
 * so a failure leaves no partial result.
 */
#include "plan/row_rule.h"

#include "arrow/display_text.h"
#include "contract/contract_errors.h"

namespace qv {

namespace {

// std::get throws std::bad_variant_access on the wrong alternative, so callers test names_column
// before they use either getter.
const JsonValue& literal_of(const OperandAst& operand) { return std::get<LiteralOperandAst>(operand.value).literal; }
const std::string& column_of(const OperandAst& operand) { return std::get<ColumnOperandAst>(operand.value).column; }
bool names_column(const OperandAst& operand) { return std::holds_alternative<ColumnOperandAst>(operand.value); }

// The default branch accepts, so a kind added later counts as comparable unless it is listed here.
bool is_relational_kind(ValueKind kind) {
  switch (kind.code) {
    case ValueKindCode::Binary:
    case ValueKindCode::LargeBinary:
    case ValueKindCode::BinaryView:
    case ValueKindCode::Nested:
    case ValueKindCode::NullOnly: return false;
    default: return true;
  }
}

ConditionalRowRule compile_conditional(const RowRuleAst& rule, const SchemaRef& schema, const std::string& path) {
  if (!rule.when) throw contract_json_error("Conditional row rule is missing `when`", path);
  if (!rule.assertion) throw contract_json_error("Conditional row rule is missing `assert`", path);
  const AssertionAst& assertion = *rule.assertion;
  const std::optional<ResolvedColumn> column = resolve_column(schema, assertion.column);
  if (!column) {
    throw EngineError::contract(ErrorCode::MissingColumn,
                                "Conditional assertion column `" + assertion.column + "` is absent",
                                path + ".assert.column");
  }
  // Only these six rules are carried over; the other RuleAst members keep their defaults.
  RuleAst rules;
  rules.not_null = assertion.not_null;
  rules.min = assertion.min;
  rules.max = assertion.max;
  rules.nan = assertion.nan;
  rules.pattern = assertion.pattern;
  rules.allowed = assertion.allowed;
  ConditionalRowRule out;
  out.assertion = compile_column_kernel(assertion.column, column->field->type, column->kind, rules, std::nullopt,
                                        std::nullopt);
  // compile_column_kernel is given neither the position nor the shared field, so both are filled
  // in here and agree with out.index and out.field below.
  out.assertion.index = column->index;
  out.assertion.field = column->field;
  out.assertion.kind = column->kind;
  // The assertion is compiled before `when`, so its errors are the ones reported when both are faulty.
  out.when = compile_relational_compare(*rule.when, schema, path + ".when");
  out.index = column->index;
  out.field = column->field;
  return out;
}

}  // namespace

EngineError boolean_relational_op_error(const std::string& path) {
  return EngineError::contract(ErrorCode::ContractTypeMismatch, "Boolean relational rules support only `eq` and `ne`",
                               path);
}

ColumnOperand resolve_operand_column(std::string_view column, const SchemaRef& schema,
                                     const std::string& operand_path) {
  std::optional<ResolvedColumn> resolved = resolve_column(schema, column);
  if (!resolved) {
    throw EngineError::contract(ErrorCode::MissingColumn, "Relational column `" + std::string(column) + "` is absent",
                                operand_path + ".column");
  }
  return std::move(*resolved);
}

CompiledCompare compile_relational_compare(const CompareAst& compare, const SchemaRef& schema,
                                           const std::string& path) {
  CompiledCompare out;
  out.op = compare.op;
  out.nulls = compare.nulls;
  const std::string left_path = path + ".left";
  const std::string right_path = path + ".right";
  // Columns are resolved left before right, so when both are absent the left one is reported. If
  // only the right operand is a column, it is resolved before the left literal is typed.
  if (names_column(compare.left)) {
    ColumnOperand left = resolve_operand_column(column_of(compare.left), schema, left_path);
    if (names_column(compare.right)) {
      out.right.value = resolve_operand_column(column_of(compare.right), schema, right_path);
    } else {
      out.right.value = type_literal_operand(literal_of(compare.right), left.field->type, right_path + ".literal");
    }
    // The move has to come last: typing a right-hand literal above still reads left.field.
    out.left.value = std::move(left);
  } else {
    if (!names_column(compare.right)) {
      throw contract_json_error("At least one relational operand must name an Arrow column", path);
    }
    ColumnOperand right = resolve_operand_column(column_of(compare.right), schema, right_path);
    out.left.value = type_literal_operand(literal_of(compare.left), right.field->type, left_path + ".literal");
    out.right.value = std::move(right);
  }

  // At least one side is a column by now, because two literals were refused above. With two
  // columns this picks the right one, and the type check below makes it stand for both in the
  // remaining checks.
  const ColumnOperand& column_side =
      out.right.is_column() ? std::get<ColumnOperand>(out.right.value) : std::get<ColumnOperand>(out.left.value);
  if (out.left.is_column() && out.right.is_column()) {
    const arrow::DataType& left_type = std::get<ColumnOperand>(out.left.value).field->type;
    const arrow::DataType& right_type = column_side.field->type;
    // No widening or casting takes place: an Int32 column against an Int64 column is refused, and
    // field metadata inside the types counts too.
    if (!arrow::equal_types(left_type, right_type, /*with_metadata=*/true)) {
      throw EngineError::contract(ErrorCode::ContractTypeMismatch,
                                  "Relational operands have incompatible types `" + arrow::display_text(left_type) +
                                      "` and `" + arrow::display_text(right_type) + "`",
                                  path);
    }
  }
  // This matters for pairs of columns. A literal opposite a binary column, for example, has
  // already been refused by type_literal_operand, with the literal's own path.
  if (!is_relational_kind(column_side.kind)) {
    throw EngineError::contract(ErrorCode::ContractTypeMismatch,
                                "Arrow type cannot be used in a relational rule at `" + path + "`", path);
  }
  if (column_side.kind.code == ValueKindCode::Boolean && compare.op != CompareOp::Eq && compare.op != CompareOp::Ne) {
    throw boolean_relational_op_error(path + ".op");
  }
  return out;
}

std::vector<CompiledRowRule> compile_row_rules(const std::vector<RowRuleAst>& rules, const SchemaRef& schema) {
  std::vector<CompiledRowRule> out;
  out.reserve(rules.size());
  for (size_t rule_idx = 0; rule_idx < rules.size(); ++rule_idx) {
    const RowRuleAst& rule = rules[rule_idx];
    // The index is zero-based. An absent right column in the second rule is reported at
    // `$.row_rules[1].compare.right.column`.
    const std::string path = "$.row_rules[" + std::to_string(rule_idx) + "]";
    CompiledRowRule compiled;
    // `compare` alone decides the form. A rule with none of the three parts therefore fails in
    // compile_conditional, for its missing `when`.
    if (rule.compare) {
      compiled.body = RelationalRowRule{compile_relational_compare(*rule.compare, schema, path + ".compare")};
    } else {
      compiled.body = compile_conditional(rule, schema, path);
    }
    compiled.name = rule.name;
    out.push_back(std::move(compiled));
  }
  return out;
}

}  // namespace qv
