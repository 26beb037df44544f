/*
 * Reads row rules and their parts through static member tables. read_row_rules hands each array
 * element to read_row_rule, which uses one comparison reader for both `compare` and `when` and a
 * separate reader for `assert`. A comparison reads its two operands by trial, the column form
 * before the literal form. Errors pass up unchanged except in operands, where they are caught and
 * replaced by a single message.
 */
#include "contract/row_rules.h"

#include "contract/column_rules.h"
#include "contract/typed_reader.h"

namespace qv {
namespace {

// Returns the table instead of a value so that read_assertion_ast can deal with null first.
// value_check_members adds the members for the value checks after `column` and `not_null`.
const RecordReader<AssertionAst>& assertion_reader() {
  using R = AssertionAst;
  static const RecordReader<R> reader(
      "AssertionAst", concat_members<R>({
                          {
                              member("column", Presence::Required, &R::column, read_string),
                              member("not_null", Presence::Defaulted, &R::not_null, read_bool),
                          },
                          value_check_members<R>(),
                      }));
  return reader;
}

// Only `name` is required, so a rule with nothing else is read too. The JSON key `assert` fills
// the field `assertion`.
RowRuleAst read_row_rule(const JsonValue& value) {
  using R = RowRuleAst;
  static const RecordReader<R> reader("RowRuleAst", {
                                                        member("name", Presence::Required, &R::name, read_string),
                                                        member("compare", Presence::Optional, &R::compare, read_compare_ast),
                                                        member("when", Presence::Optional, &R::when, read_compare_ast),
                                                        member("assert", Presence::Optional, &R::assertion, read_assertion_ast),
                                                    });
  return reader.read(value);
}

}  // namespace

std::vector<RowRuleAst> read_row_rules(const JsonValue& value) { return read_list(value, read_row_rule); }

CompareAst read_compare_ast(const JsonValue& value) {
  using R = CompareAst;
  static const RecordReader<R> reader("CompareAst",
                                      {
                                          member("left", Presence::Required, &R::left, read_operand_ast),
                                          member("op", Presence::Required, &R::op, read_enum<CompareOp>),
                                          member("right", Presence::Required, &R::right, read_operand_ast),
                                          member("nulls", Presence::Defaulted, &R::nulls, read_enum<CompareNulls>),
                                      });
  return reader.read(value);
}

// The order of the attempts settles a case both forms accept: ["a"] is the column a, not the text
// a, whereas [5] fails as a column name and becomes a literal. A text constant therefore needs the
// form {"literal": "a"}.
OperandAst read_operand_ast(const JsonValue& value) {
  static const RecordReader<ColumnOperandAst> column_reader(
      "ColumnOperandAst", {member("column", Presence::Required, &ColumnOperandAst::column, read_string)});
  static const RecordReader<LiteralOperandAst> literal_reader(
      "LiteralOperandAst", {member("literal", Presence::Required, &LiteralOperandAst::literal, read_any)});
  // An operand carries no tag: the two forms are tried in turn and only the untagged message is reported.
  try {
    return {column_reader.read(value)};
  } catch (const ReaderError&) {
  }
  try {
    return {literal_reader.read(value)};
  } catch (const ReaderError&) {
  }
  reader_fail(untagged_message("OperandAst"));
}

std::optional<AssertionAst> read_assertion_ast(const JsonValue& value) {
  if (value.is_null()) return std::nullopt;
  return assertion_reader().read(value);
}

}  // namespace qv
