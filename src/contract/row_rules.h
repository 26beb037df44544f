// Row rules of a version 2 contract: comparisons within one row (`compare`), or a condition (`when`) with an
// assertion about one column (`assert`) in the rows it selects. CompareAst is also the `when` of the dataset rule
// conditional_unique, which may write it as an array [left, op, right, nulls?].
//
// The readers check form only: which combination of compare/when/assert a rule uses, and empty or repeated names,
// are judged by the version 2 reader; columns, literal types and operators by the plan compiler. A literal is kept
// as its JSON value, so every number in it keeps its exact decimal text. Readers throw ReaderError; pure,
// thread-safe.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "contract/bound_ast.h"
#include "contract/contract_enums.h"
#include "json/value.h"

namespace qv {

struct ColumnOperandAst {
  std::string column;
  bool operator==(const ColumnOperandAst&) const = default;
};

struct LiteralOperandAst {
  JsonValue literal;
  bool operator==(const LiteralOperandAst&) const = default;
};

//! A comparison operand: the value of a column in the same row, or a constant.
struct OperandAst {
  std::variant<ColumnOperandAst, LiteralOperandAst> value;
  bool operator==(const OperandAst&) const = default;
};

struct CompareAst {
  OperandAst left;
  CompareOp op = CompareOp::Eq;
  OperandAst right;
  CompareNulls nulls = CompareNulls::Skip;
  bool operator==(const CompareAst&) const = default;
};

struct AssertionAst {
  std::string column;
  bool not_null = false;
  std::optional<BoundAst> min;
  std::optional<BoundAst> max;
  std::optional<NanPolicy> nan;
  std::optional<std::string> pattern;
  std::optional<std::set<std::string>> allowed;
  bool operator==(const AssertionAst&) const = default;
};

struct RowRuleAst {
  std::string name;
  std::optional<CompareAst> compare;
  std::optional<CompareAst> when;
  std::optional<AssertionAst> assertion;  //!< the member `assert`
  bool operator==(const RowRuleAst&) const = default;
};

//! The `row_rules` array, one rule per element in order.
std::vector<RowRuleAst> read_row_rules(const JsonValue& value);

//! A comparison in object form, or in array form [left, op, right] / [left, op, right, nulls].
CompareAst read_compare_ast(const JsonValue& value);

//! {"column": name} or [name]; else {"literal": any} or [any]; else
//! "data did not match any variant of untagged enum OperandAst".
OperandAst read_operand_ast(const JsonValue& value);

//! null gives no assertion.
std::optional<AssertionAst> read_assertion_ast(const JsonValue& value);

}  // namespace qv
