/*
 * Turns the JSON value of `dataset_rules` into a DatasetRulesAst by table: each record type has a
 * static RecordReader that lists its members, their presence and the function that reads each
 * value. Control runs downward from read_dataset_rules to the list and map readers, from there to
 * read_record for each element, and on to scalar, enum, bound and comparison readers. The tables
 * are built on first use and are the only state calls share. The order within a table matters,
 * because the array form of a record finds its members by position.
 */
#include "contract/dataset_rules.h"

#include "contract/typed_reader.h"

namespace qv {
namespace {

// In the tables below Optional goes with std::optional fields. Defaulted goes with plain fields
// whose struct gives a starting value, such as tolerance 0, or with containers that start empty. A
// new member should keep that pairing.
constexpr Presence kRequired = Presence::Required;
constexpr Presence kOptional = Presence::Optional;
constexpr Presence kDefaulted = Presence::Defaulted;

// The members that open most rules: `name`, then the one column or the key columns the rule watches.
template <class R>
std::vector<MemberDecl<R>> name_and_column() {
  // Works for a record whose `name` and `column` are both strings. Callers put this list first in
  // concat_members, so these members take the first two places of the array form: a StatisticAst
  // is written [name, column, min, max].
  return {member("name", kRequired, &R::name, read_string), member("column", kRequired, &R::column, read_string)};
}
// The variant for keys of several columns; the JSON key and the field are both `columns`, and the
// value is a list of strings whose length is not judged here.
template <class R>
std::vector<MemberDecl<R>> name_and_columns() {
  return {member("name", kRequired, &R::name, read_string),
          member("columns", kRequired, &R::columns, read_string_list)};
}

// Reads one element record with the reader declared for it.
template <class R>
R read_record(const JsonValue& value);

// The primary template has no body, so a record type without a specialization fails to link
// instead of being read in some generic way. Each specialization must stand above the list and map
// readers that name it, since C++ forbids specializing after an implicit instantiation.
template <>
CountRangeAst read_record<CountRangeAst>(const JsonValue& value) {
  using R = CountRangeAst;
  // A function-local static is built once, on the first call, and the language makes that safe
  // between threads. With all three members optional, an empty object is read, and so is `exact`
  // beside `min` or `max`; the table cannot relate one member to another.
  static const RecordReader<R> reader("CountRangeAst", {
                                                           member("exact", kOptional, &R::exact, read_u64),
                                                           member("min", kOptional, &R::min, read_u64),
                                                           member("max", kOptional, &R::max, read_u64),
                                                       });
  return reader.read(value);
}

// The element of both `null_ratio` and `distinct_ratio`. {"max": 0.05} gives max 0.05 and an empty
// min, which stays distinct from a min of 0.
template <>
RatioRangeAst read_record<RatioRangeAst>(const JsonValue& value) {
  using R = RatioRangeAst;
  static const RecordReader<R> reader("RatioRangeAst", {
                                                           member("min", kOptional, &R::min, read_f64),
                                                           member("max", kOptional, &R::max, read_f64),
                                                       });
  return reader.read(value);
}

// Serves `mean` and `std_dev` alike, so nothing in the result tells which list an element came
// from; code that passes elements on must carry that along.
template <>
StatisticAst read_record<StatisticAst>(const JsonValue& value) {
  using R = StatisticAst;
  // The string given to the reader is the type name shown in messages, as in "expected struct
  // DatasetRulesAst", so changing it changes text that users see.
  static const RecordReader<R> reader("StatisticAst", concat_members<R>({
      name_and_column<R>(),
      {
          member("min", kOptional, &R::min, read_f64),
          member("max", kOptional, &R::max, read_f64),
      },
  }));
  return reader.read(value);
}

// The bounds use read_bound_ast where the statistics use read_f64, because a double would lose
// digits before the column type is known: 9007199254740993 would become 9007199254740992.
template <>
SumAst read_record<SumAst>(const JsonValue& value) {
  using R = SumAst;
  static const RecordReader<R> reader("SumAst", concat_members<R>({
      name_and_column<R>(),
      {
          member("min", kOptional, &R::min, read_bound_ast),
          member("max", kOptional, &R::max, read_bound_ast),
      },
  }));
  return reader.read(value);
}

// Two columns are named here, so the table is written out in full instead of starting from
// name_and_column.
template <>
BalanceEqualAst read_record<BalanceEqualAst>(const JsonValue& value) {
  using R = BalanceEqualAst;
  static const RecordReader<R> reader("BalanceEqualAst",
                                      {
                                          member("name", kRequired, &R::name, read_string),
                                          member("left_column", kRequired, &R::left_column, read_string),
                                          member("right_column", kRequired, &R::right_column, read_string),
                                          member("tolerance", kDefaulted, &R::tolerance, read_f64),
                                      });
  return reader.read(value);
}

// `max` is required and its field is a plain double, so the 0 in the struct is only a starting
// value and never stands for a limit left out of the document.
template <>
DominantValueAst read_record<DominantValueAst>(const JsonValue& value) {
  using R = DominantValueAst;
  static const RecordReader<R> reader("DominantValueAst", concat_members<R>({
      name_and_column<R>(),
      {
          member("max", kRequired, &R::max, read_f64),
      },
  }));
  return reader.read(value);
}

// `max_gaps` is a count read as u64, so 3 is accepted while 3.0 and -1 fail with "invalid number".
// `expected_step` is any f64 at this stage; zero and negative steps are read as well.
template <>
GapDetectionAst read_record<GapDetectionAst>(const JsonValue& value) {
  using R = GapDetectionAst;
  static const RecordReader<R> reader("GapDetectionAst", concat_members<R>({
      name_and_column<R>(),
      {
          member("expected_step", kRequired, &R::expected_step, read_f64),
          member("tolerance", kDefaulted, &R::tolerance, read_f64),
          member("max_gaps", kDefaulted, &R::max_gaps, read_u64),
          member("nulls", kDefaulted, &R::nulls, read_rule_nulls),
      },
  }));
  return reader.read(value);
}

// `direction` is required although the struct starts at Increasing, so a document that leaves it
// out fails instead of silently getting that direction.
template <>
MonotonicityAst read_record<MonotonicityAst>(const JsonValue& value) {
  using R = MonotonicityAst;
  static const RecordReader<R> reader("MonotonicityAst", concat_members<R>({
      name_and_column<R>(),
      {
          member("direction", kRequired, &R::direction, read_monotonic_direction),
          member("nulls", kDefaulted, &R::nulls, read_rule_nulls),
      },
  }));
  return reader.read(value);
}

// `columns` and `reference_columns` are paired by position, but each list is read by itself. Two
// local columns against one reference column therefore pass this reader, and code that walks the
// pairs must not assume equal lengths from it alone.
template <>
ReferenceAst read_record<ReferenceAst>(const JsonValue& value) {
  using R = ReferenceAst;
  static const RecordReader<R> reader("ReferenceAst", concat_members<R>({
      name_and_columns<R>(),
      {
          member("reference", kRequired, &R::reference, read_string),
          member("reference_columns", kRequired, &R::reference_columns, read_string_list),
          member("nulls", kDefaulted, &R::nulls, read_rule_nulls),
      },
  }));
  return reader.read(value);
}

// `nulls` is a KeyNulls here, starting at Equal, whereas the reference, gap and monotonicity rules
// use RuleNulls, starting at Skip. The two enums have separate readers and are not
// interchangeable.
template <>
CompositeUniqueAst read_record<CompositeUniqueAst>(const JsonValue& value) {
  using R = CompositeUniqueAst;
  static const RecordReader<R> reader("CompositeUniqueAst", concat_members<R>({
      name_and_columns<R>(),
      {
          member("nulls", kDefaulted, &R::nulls, read_key_nulls),
      },
  }));
  return reader.read(value);
}

// Two null settings meet in this rule: the `nulls` inside `when` is a CompareNulls that belongs to
// the comparison, and the one beside it is a KeyNulls for the key columns. Setting one leaves the
// other at its own default.
template <>
ConditionalUniqueAst read_record<ConditionalUniqueAst>(const JsonValue& value) {
  using R = ConditionalUniqueAst;
  static const RecordReader<R> reader("ConditionalUniqueAst", concat_members<R>({
      name_and_columns<R>(),
      {
          member("when", kRequired, &R::when, read_compare_ast),
          member("nulls", kDefaulted, &R::nulls, read_key_nulls),
      },
  }));
  return reader.read(value);
}

template <>
MutuallyExclusiveAst read_record<MutuallyExclusiveAst>(const JsonValue& value) {
  using R = MutuallyExclusiveAst;
  static const RecordReader<R> reader("MutuallyExclusiveAst", concat_members<R>({
      name_and_columns<R>(),
      {
          member("mode", kDefaulted, &R::mode, read_exclusive_mode),
      },
  }));
  return reader.read(value);
}

// Both ratios are optional and independent, so a rule that gives neither is still read, with both
// fields empty.
template <>
RowCountDeltaAst read_record<RowCountDeltaAst>(const JsonValue& value) {
  using R = RowCountDeltaAst;
  static const RecordReader<R> reader("RowCountDeltaAst",
                                      {
                                          member("name", kRequired, &R::name, read_string),
                                          member("against_reference", kRequired, &R::against_reference, read_string),
                                          member("min_ratio", kOptional, &R::min_ratio, read_f64),
                                          member("max_ratio", kOptional, &R::max_ratio, read_f64),
                                      });
  return reader.read(value);
}

}  // namespace

// The tables above name these functions before their definitions, which works because the header
// declares them.
ExclusiveMode read_exclusive_mode(const JsonValue& value) { return read_enum<ExclusiveMode>(value); }
MonotonicDirection read_monotonic_direction(const JsonValue& value) { return read_enum<MonotonicDirection>(value); }
RuleNulls read_rule_nulls(const JsonValue& value) { return read_enum<RuleNulls>(value); }
KeyNulls read_key_nulls(const JsonValue& value) { return read_enum<KeyNulls>(value); }

// Gives the record reader a name outside this file's unnamed namespace; `row_count` uses it
// directly and `distinct_count` for each map value.
CountRangeAst read_count_range(const JsonValue& value) { return read_record<CountRangeAst>(value); }
std::map<std::string, RatioRangeAst> read_ratio_range_map(const JsonValue& value) {
  // The result is a std::map, so later loops visit entries in key order, not in the order of the
  // document.
  return read_map(value, read_record<RatioRangeAst>);
}

// read_list gets the element reader as a plain function. An element that cannot be read ends the
// whole read with a ReaderError, so callers do not get a partial list.
std::vector<StatisticAst> read_statistic_rules(const JsonValue& v) { return read_list(v, read_record<StatisticAst>); }
std::vector<SumAst> read_sum_rules(const JsonValue& v) { return read_list(v, read_record<SumAst>); }
std::vector<BalanceEqualAst> read_balance_equal_rules(const JsonValue& v) { return read_list(v, read_record<BalanceEqualAst>); }
std::vector<DominantValueAst> read_dominant_value_rules(const JsonValue& v) { return read_list(v, read_record<DominantValueAst>); }
std::vector<GapDetectionAst> read_gap_detection_rules(const JsonValue& v) { return read_list(v, read_record<GapDetectionAst>); }
std::vector<MonotonicityAst> read_monotonicity_rules(const JsonValue& v) { return read_list(v, read_record<MonotonicityAst>); }
std::vector<ReferenceAst> read_reference_rules(const JsonValue& v) { return read_list(v, read_record<ReferenceAst>); }
std::vector<CompositeUniqueAst> read_composite_unique_rules(const JsonValue& v) {
  return read_list(v, read_record<CompositeUniqueAst>);
}
std::vector<ConditionalUniqueAst> read_conditional_unique_rules(const JsonValue& v) {
  return read_list(v, read_record<ConditionalUniqueAst>);
}
std::vector<MutuallyExclusiveAst> read_mutually_exclusive_rules(const JsonValue& v) {
  return read_list(v, read_record<MutuallyExclusiveAst>);
}
std::vector<RowCountDeltaAst> read_row_count_delta_rules(const JsonValue& v) {
  return read_list(v, read_record<RowCountDeltaAst>);
}

// `row_count` is the one optional kind; the others are containers, for which an absent member and
// an empty one look the same. For `row_count` an empty object gives a present range without
// limits, which differs from no range.
DatasetRulesAst read_dataset_rules(const JsonValue& value) {
  using R = DatasetRulesAst;
  // Keep this list in the order of the struct fields, and add a new kind to both. The shapes
  // differ between similar names: `max_dominant_value_ratio` is a list of named rules, while
  // `null_ratio` and `distinct_ratio` are maps. map_of builds the map reader for `distinct_count`
  // from its element reader.
  static const RecordReader<R> reader(
      "DatasetRulesAst",
      {
          member("row_count", kOptional, &R::row_count, read_count_range),
          member("monotonicity", kDefaulted, &R::monotonicity, read_monotonicity_rules),
          member("gap_detection", kDefaulted, &R::gap_detection, read_gap_detection_rules),
          member("mutually_exclusive", kDefaulted, &R::mutually_exclusive, read_mutually_exclusive_rules),
          member("sum", kDefaulted, &R::sum, read_sum_rules),
          member("mean", kDefaulted, &R::mean, read_statistic_rules),
          member("std_dev", kDefaulted, &R::std_dev, read_statistic_rules),
          member("composite_unique", kDefaulted, &R::composite_unique, read_composite_unique_rules),
          member("conditional_unique", kDefaulted, &R::conditional_unique, read_conditional_unique_rules),
          member("row_count_delta", kDefaulted, &R::row_count_delta, read_row_count_delta_rules),
          member("balance_equal", kDefaulted, &R::balance_equal, read_balance_equal_rules),
          member("max_dominant_value_ratio", kDefaulted, &R::max_dominant_value_ratio, read_dominant_value_rules),
          member("references", kDefaulted, &R::references, read_reference_rules),
          member("null_ratio", kDefaulted, &R::null_ratio, read_ratio_range_map),
          member("distinct_count", kDefaulted, &R::distinct_count, map_of(read_count_range)),
          member("distinct_ratio", kDefaulted, &R::distinct_ratio, read_ratio_range_map),
      });
  return reader.read(value);
}

}  // namespace qv
