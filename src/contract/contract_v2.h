// The version 2 contract: declared column types, row rules, dataset rules, status and provenance.
//
// read_contract_v2 works in four phases, always in this order; the first failure ends it:
//   1. structural pre-checks on the raw value: the document, every column rule, every row rule and its compare,
//      when and assert objects are objects holding declared members only;
//   2. the declared-type pre-check: a `type` that does not read gets a message naming the column (debug-quoted)
//      with an explaining detail and, for four common mistakes, a hint (code ContractInvalidType);
//   3. the typed read, whose reader error becomes "Invalid V2 contract value: {}" without a path;
//   4. cross-field checks: row-rule names and shapes, ratio ranges, composite key counts, reference rules.
// Paths append member names as written ("$.columns.order id") and array indices as "[i]". Drafts pass; the plan
// compiler refuses them. Errors are EngineErrors of the contract variant. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "contract/column_rules.h"
#include "contract/contract_enums.h"
#include "contract/dataset_rules.h"
#include "contract/row_rules.h"
#include "contract/suggested_from.h"
#include "json/value.h"

namespace qv {

struct ContractAstV2 {
  ContractVersion version = ContractVersion::V2;
  ContractStatus status = ContractStatus::Active;
  std::optional<SuggestedFromAst> suggested_from;
  ColumnRulesV2 columns;
  std::vector<RowRuleAst> row_rules;
  DatasetRulesAst dataset_rules;
  uint64_t max_findings = 100;
};

//! Reads a whole version 2 document (the parsed value of the contract text).
ContractAstV2 read_contract_v2(const JsonValue& document);

//! "Unknown contract field `{}`" (code ContractUnknownField) at `path` + "." + the first undeclared member name
//! in byte order. Returns normally when every member is allowed.
void reject_unknown_fields_v2(const JsonValue::Object& object, std::span<const std::string_view> allowed,
                              std::string_view path);

//! "Ratio bounds must be finite values between zero and one" at path.min / path.max, then "Ratio minimum exceeds
//! maximum" at the path (code ContractInvalidRatio).
void check_ratio_range(const RatioRangeAst& range, std::string_view path);

//! The member `assert` of an object, or nullptr.
const JsonValue* find_assert_member(const JsonValue& object);

}  // namespace qv
