// Compiled row rules: comparisons within one row (Relational), or a comparison `when` selecting rows whose
// assertion column must satisfy a set of column rules (Conditional). CompiledCompare also serves the `when` of
// the conditional_unique dataset rule.
//
// Compiling resolves column names to schema positions, types literals against the column on the other side,
// and refuses what the row kernels cannot evaluate: two literals, columns of different whole types, byte-string,
// nested and null-only columns, and ordering operators on Boolean columns. Operands are never swapped and the
// operator never mirrored: a literal written on the left stays on the left. The first error ends the compile.
// Every value is immutable once built; fields are shared with the schema. Pure, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "contract/row_rules.h"
#include "plan/column_kernel.h"
#include "plan/schema_columns.h"
#include "plan/typed_bound.h"

namespace qv {

//! A column operand: the column's position, its field and kind.
using ColumnOperand = ResolvedColumn;

//! The alternative index is the digest tag: Column 0, Literal 1.
struct CompiledOperand {
  std::variant<ColumnOperand, CompiledLiteral> value;
  bool is_column() const { return value.index() == 0; }
};

struct CompiledCompare {
  CompiledOperand left;
  CompiledOperand right;
  CompareOp op = CompareOp::Eq;
  CompareNulls nulls = CompareNulls::Skip;
};

struct RelationalRowRule {
  CompiledCompare compare;
};

struct ConditionalRowRule {
  CompiledCompare when;
  size_t index = 0;  //!< the assertion column's position
  FieldRef field;    //!< the assertion column's field
  //! The assertion's rules (required and unique false, no length limits); its index, field and kind are the
  //! assertion column's.
  ColumnKernel assertion;
};

struct CompiledRowRule {
  std::string name;
  //! The alternative index is the digest tag: Relational 0, Conditional 1.
  std::variant<RelationalRowRule, ConditionalRowRule> body;
};

//! The rules in document order; paths "$.row_rules[i]...". Throws the first error.
std::vector<CompiledRowRule> compile_row_rules(const std::vector<RowRuleAst>& rules, const SchemaRef& schema);

//! One comparison at path `path` (C); operand paths C.left, C.right, C.left.literal, ...
CompiledCompare compile_relational_compare(const CompareAst& compare, const SchemaRef& schema,
                                           const std::string& path);

//! A column operand, or MissingColumn "Relational column `{}` is absent" at `operand_path`.column.
ColumnOperand resolve_operand_column(std::string_view column, const SchemaRef& schema,
                                     const std::string& operand_path);

//! "Boolean relational rules support only `eq` and `ne`", code ContractTypeMismatch, at `path`.
EngineError boolean_relational_op_error(const std::string& path);

}  // namespace qv
