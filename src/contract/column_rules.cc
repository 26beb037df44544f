/*
 * Reads column rules in two contract versions from JSON, driven by tables that tie each member
 * name to a field and a value reader. The map readers pass the single-rule readers to read_map.
 */
#include "contract/column_rules.h"

namespace qv {
namespace {

// R must have required, not_null and unique fields, since the table points at them; both rule
// versions share this list.
template <class R>
std::vector<MemberDecl<R>> flag_members() {
  return {
      member("required", Presence::Defaulted, &R::required, read_bool),
      member("not_null", Presence::Defaulted, &R::not_null, read_bool),
      member("unique", Presence::Defaulted, &R::unique, read_bool),
  };
}

const RecordReader<RuleAst>& rule_reader() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together.
  static const RecordReader<RuleAst> reader(
      "RuleAst", concat_members<RuleAst>({flag_members<RuleAst>(), value_check_members<RuleAst>()}));
  return reader;
}

const RecordReader<RuleAstV2>& rule_reader_v2() {
  using R = RuleAstV2;
  // Adds type, min_length and max_length to the members the first version accepts.
  static const RecordReader<R> reader(
      "RuleAstV2", concat_members<R>({
                       flag_members<R>(),
                       {member("type", Presence::Optional, &R::type, read_type_ast)},
                       value_check_members<R>(),
                       {
                           member("min_length", Presence::Optional, &R::min_length, read_u64),
                           member("max_length", Presence::Optional, &R::max_length, read_u64),
                       },
                   }));
  return reader;
}

}  // namespace

RuleAst read_rule_ast(const JsonValue& value) { return rule_reader().read(value); }
RuleAstV2 read_rule_ast_v2(const JsonValue& value) { return rule_reader_v2().read(value); }

ColumnRulesV1 read_column_rules_v1(const JsonValue& value) { return read_map(value, read_rule_ast); }
ColumnRulesV2 read_column_rules_v2(const JsonValue& value) { return read_map(value, read_rule_ast_v2); }

}  // namespace qv
