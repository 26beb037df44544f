// CompiledPlan and compile_contract: a parsed contract compiled against the Arrow schema of the data into the
// immutable plan that the kernels, the dataset-rule state, the check pipeline and evidence read.
//
// compile_contract decides everything that depends on the contract and the schema alone, in a fixed order:
// the draft refusal, the presence and declared type of every contract column (in byte order of the names),
// the column kernels (in schema order), the row rules and the dataset rules (kind by kind in the order of the
// lists below). The first error ends the compile and nothing partial survives; errors are coded contract
// errors with a JSON path.
//
// A plan is never changed once built and may be read from several threads at once without locks; it shares the
// caller's schema (and every rule's field references alias it), so the schema lives as long as the plan.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "contract/contract_document.h"
#include "plan/column_kernel.h"
#include "plan/dataset_column_rules.h"
#include "plan/dataset_key_rules.h"
#include "plan/row_rule.h"
#include "plan/schema_columns.h"

namespace qv {

//! The row_count range of a version 2 contract, as read.
using RowCountRange = CountRangeAst;

struct CompiledPlan {
  std::optional<RowCountRange> row_count;  //!< absent for version 1 and when the contract has none
  // The fourteen dataset-rule lists, in the order they are compiled and digested.
  std::vector<NullRatioRule> null_ratio;
  std::vector<DistinctCountRule> distinct_count;
  std::vector<DistinctRatioRule> distinct_ratio;
  std::vector<CompositeUniqueRule> composite_unique;
  std::vector<ReferenceRule> references;
  std::vector<MonotonicityRule> monotonicity;
  std::vector<GapDetectionRule> gap_detection;
  std::vector<MutuallyExclusiveRule> mutually_exclusive;
  std::vector<SumRule> sum;
  std::vector<StatisticRule> statistic;  //!< every mean rule, then every std_dev rule
  std::vector<ConditionalUniqueRule> conditional_unique;
  std::vector<RowCountDeltaRule> row_count_delta;
  std::vector<BalanceEqualRule> balance_equal;
  std::vector<DominantValueRule> max_dominant_value_ratio;

  std::vector<ColumnKernel> column_kernels;  //!< in schema order, each with its field's position
  std::vector<CompiledRowRule> row_rules;    //!< in document order
  SchemaRef schema;                          //!< the schema compiled against (never null)
  uint64_t max_findings = 100;
  bool is_v2 = false;
};

//! Compiles `document` against `schema` (never null). Throws the first coded contract error.
CompiledPlan compile_contract(const ContractDocument& document, SchemaRef schema);

//! Whether a field's data type is the one a version 2 column declares.
bool declared_type_matches(const TypeAst& declared, const arrow::DataType& type);

}  // namespace qv
