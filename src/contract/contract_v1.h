// The version 1 contract: `version`, `columns` (column name to RuleAst) and `max_findings`.
//
// read_contract_v1 takes the parsed document, already known to be an object whose `version` is the version 1 tag,
// and runs the checks in their fixed order: a `status` member (which belongs to version 2), undeclared document
// members, a `columns` that is not an object, then column by column in name order a rule that is not an object
// and undeclared rule members; only then the typed read, whose reader error becomes "Invalid contract value: {}"
// without a path. Errors are EngineErrors of the contract variant. Pure, thread-safe.
#pragma once

#include <cstdint>

#include "contract/column_rules.h"
#include "contract/contract_enums.h"
#include "json/value.h"

namespace qv {

struct ContractAst {
  ContractVersion version = ContractVersion::V1;
  ColumnRulesV1 columns;
  uint64_t max_findings = 100;
};

ContractAst read_contract_v1(const JsonValue& document);

}  // namespace qv
