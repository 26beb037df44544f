#include "contract/column_rules.h"

#include "contract/typed_reader.h"

namespace qv {
namespace {

NanPolicy read_nan(const JsonValue& value) { return read_enum<NanPolicy>(value); }

const RecordReader<RuleAst>& rule_reader() {
  using R = RuleAst;
  static const RecordReader<R> reader(
      "RuleAst", {
                     member("required", Presence::Defaulted, &R::required, read_bool),
                     member("not_null", Presence::Defaulted, &R::not_null, read_bool),
                     member("unique", Presence::Defaulted, &R::unique, read_bool),
                     member("min", Presence::Optional, &R::min, read_bound_ast),
                     member("max", Presence::Optional, &R::max, read_bound_ast),
                     member("nan", Presence::Optional, &R::nan, read_nan),
                     member("pattern", Presence::Optional, &R::pattern, read_string),
                     member("allowed", Presence::Optional, &R::allowed, read_string_set),
                 });
  return reader;
}

const RecordReader<RuleAstV2>& rule_reader_v2() {
  using R = RuleAstV2;
  static const RecordReader<R> reader(
      "RuleAstV2", {
                       member("required", Presence::Defaulted, &R::required, read_bool),
                       member("not_null", Presence::Defaulted, &R::not_null, read_bool),
                       member("unique", Presence::Defaulted, &R::unique, read_bool),
                       member("type", Presence::Optional, &R::type, read_type_ast),
                       member("min", Presence::Optional, &R::min, read_bound_ast),
                       member("max", Presence::Optional, &R::max, read_bound_ast),
                       member("nan", Presence::Optional, &R::nan, read_nan),
                       member("pattern", Presence::Optional, &R::pattern, read_string),
                       member("allowed", Presence::Optional, &R::allowed, read_string_set),
                       member("min_length", Presence::Optional, &R::min_length, read_u64),
                       member("max_length", Presence::Optional, &R::max_length, read_u64),
                   });
  return reader;
}

}  // namespace

RuleAst read_rule_ast(const JsonValue& value) { return rule_reader().read(value); }
RuleAstV2 read_rule_ast_v2(const JsonValue& value) { return rule_reader_v2().read(value); }

ColumnRulesV1 read_column_rules_v1(const JsonValue& value) { return read_map(value, read_rule_ast); }
ColumnRulesV2 read_column_rules_v2(const JsonValue& value) { return read_map(value, read_rule_ast_v2); }

}  // namespace qv
