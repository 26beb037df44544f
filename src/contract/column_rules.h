// Column rules: the `columns` member of a contract, a byte-ordered map from column name to the rules of one
// column (RuleAst in version 1, RuleAstV2 in version 2).
//
// The readers check form only; the plan compiler types bounds, compiles patterns and looks columns up. Boolean
// members default to false and refuse null; every other member given as null is absent. `allowed` is a
// byte-ordered set (repeats dropped; an empty array is a present, empty set). The callers have already checked
// that `columns` and every rule are objects with declared member names only (and, in version 2, that every
// `type` reads). Readers throw ReaderError; pure, thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contract/bound_ast.h"
#include "contract/contract_enums.h"
#include "contract/type_ast.h"
#include "contract/typed_reader.h"
#include "json/value.h"

namespace qv {

struct RuleAst {
  bool required = false;
  bool not_null = false;
  bool unique = false;
  std::optional<BoundAst> min;
  std::optional<BoundAst> max;
  std::optional<NanPolicy> nan;
  std::optional<std::string> pattern;
  std::optional<std::set<std::string>> allowed;
};

struct RuleAstV2 {
  bool required = false;
  bool not_null = false;
  bool unique = false;
  std::optional<TypeAst> type;
  std::optional<BoundAst> min;
  std::optional<BoundAst> max;
  std::optional<NanPolicy> nan;
  std::optional<std::string> pattern;
  std::optional<std::set<std::string>> allowed;
  std::optional<uint64_t> min_length;
  std::optional<uint64_t> max_length;
};

using ColumnRulesV1 = std::map<std::string, RuleAst>;
using ColumnRulesV2 = std::map<std::string, RuleAstV2>;

//! The value checks that column rules and row-rule assertions share, in their declaration order: `min`, `max`,
//! `nan`, `pattern`, `allowed`, all optional (null is absent).
template <class R>
std::vector<MemberDecl<R>> value_check_members() {
  return {
      member("min", Presence::Optional, &R::min, read_bound_ast),
      member("max", Presence::Optional, &R::max, read_bound_ast),
      member("nan", Presence::Optional, &R::nan, read_enum<NanPolicy>),
      member("pattern", Presence::Optional, &R::pattern, read_string),
      member("allowed", Presence::Optional, &R::allowed, read_string_set),
  };
}

//! One rule record (object or array form); "struct RuleAst" / "struct RuleAstV2" in messages.
RuleAst read_rule_ast(const JsonValue& value);
RuleAstV2 read_rule_ast_v2(const JsonValue& value);

//! The columns map, column by column in byte order of the names; the first failing column ends the read.
ColumnRulesV1 read_column_rules_v1(const JsonValue& value);
ColumnRulesV2 read_column_rules_v2(const JsonValue& value);

}  // namespace qv
