// ColumnKernel: the compiled rules of one contract column (null and uniqueness flags, typed bounds, NaN policy,
// pattern, allowlist, length limits), built once per column by compile_column_kernel and then only read.
//
// compile_column_kernel refuses every rule that cannot apply to the column's kind, types the bounds, checks the
// order of bounds and of length limits and compiles the pattern, so that the kernel runner never meets a rule
// it cannot evaluate. Errors are coded contract errors whose paths start at "$.columns" and the column name
// (also for the assertion of a conditional row rule). The first failing step decides: kind, bounds, bound
// order, pattern, length limits.
//
// A kernel is immutable once built; the compiled pattern and the allowlist are shared by reference count, so
// copies of a kernel (and the threads of a partitioned run) share them read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "arrow/data_type.h"
#include "base/error.h"
#include "contract/column_rules.h"
#include "regex/regex.h"
#include "plan/typed_bound.h"
#include "plan/value_kind.h"

namespace qv {

//! Hash of texts that also looks up string_views without building a string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

//! The members of an `allowed` rule: exact texts, nothing normalised; `find` takes a string_view.
using Allowlist = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct CompiledPattern {
  std::string source;                          //!< the pattern exactly as the contract wrote it
  std::shared_ptr<const CompiledRegex> regex;  //!< never null
};

struct ColumnKernel {
  size_t index = 0;                           //!< the field's position in the schema (set by the caller)
  std::shared_ptr<const arrow::Field> field;  //!< the column's field (set by the caller); its name is the column
  ValueKind kind;                             //!< the field type's kind (set by the caller)
  bool required = false;
  bool not_null = false;
  bool unique = false;
  bool nan_checked = false;  //!< any of min, max, nan declared (also on kinds that hold no NaN)
  bool nan_allowed = false;  //!< nan is allow
  std::optional<CompiledBound> min;
  std::optional<CompiledBound> max;
  std::optional<CompiledPattern> pattern;
  std::shared_ptr<const Allowlist> allowed;  //!< null when the rule has no `allowed`
  std::optional<uint64_t> min_length;
  std::optional<uint64_t> max_length;
};

//! Compiles the rules of `column` (a version 1 rule, or the column-rule part of a version 2 rule or assertion)
//! against its data type and kind; the length limits are absent for version 1 and for assertions. Fills every
//! field but index, field and kind. Throws the first coded contract error.
ColumnKernel compile_column_kernel(std::string_view column, const arrow::DataType& type, ValueKind kind,
                                   const RuleAst& rule, std::optional<uint64_t> min_length,
                                   std::optional<uint64_t> max_length);

//! "Rule `{rule}` on column `{column}` requires {needs} values, found `{type}`", code ContractTypeMismatch, at
//! $.columns.<column>.<rule>.
EngineError rule_type_error(std::string_view column, const arrow::DataType& type, std::string_view rule,
                            std::string_view needs);

}  // namespace qv
