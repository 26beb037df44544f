/*
 * Reads a version 1 contract in two passes over the same JSON value. The first refuses misplaced
 * or undeclared members with an error that carries their path; the second is a table-driven typed
 * read whose errors have none. Running the first pass early is what gives those faults a place.
 */
#include "contract/contract_v1.h"

#include <array>
#include <string_view>

#include "contract/contract_errors.h"
#include "contract/typed_reader.h"

namespace qv {
namespace {

// Allowed member names, sorted by bytes for the binary search.
constexpr std::array<std::string_view, 3> kDocumentMembers{"columns", "max_findings", "version"};
// A new rule member must go in at its byte position: nan stands before not_null because `a` sorts
// before `o`.
constexpr std::array<std::string_view, 8> kRuleMembers{"allowed", "max",     "min",      "nan",
                                                        "not_null", "pattern", "required", "unique"};

ContractAst read_typed(const JsonValue& document) {
  using R = ContractAst;
  // Built on the first call and shared by later ones; C++ makes this initialization thread-safe.
  static const RecordReader<R> reader("ContractAst",
                                      {
                                          member("version", Presence::Required, &R::version, read_enum<ContractVersion>),
                                          member("columns", Presence::Defaulted, &R::columns, read_column_rules_v1),
                                          member("max_findings", Presence::Defaulted, &R::max_findings, read_u64),
                                      });
  return reader.read(document);
}

}  // namespace

ContractAst read_contract_v1(const JsonValue& document) {
  const JsonValue::Object& members = document.as_object();
  // Tested before the general member check, which would also refuse status but without the advice
  // on versions. The path names the member to change, not status itself.
  if (members.find("status") != nullptr) {
    throw EngineError::contract(
        ErrorCode::ContractUnknownField,
        "The field `status` belongs to V2: set version to \"quorvalent.contract.v2\"; omitted Python versions "
        "default to V1",
        "$.version");
  }
  reject_unknown_fields_v1(members, kDocumentMembers, "$");
  if (const JsonValue* columns = document.find("columns")) {
    if (!columns->is_object()) throw contract_json_error("Contract field `columns` must be a JSON object", "$.columns");
    for (const auto& [name, rules] : columns->as_object()) {
      std::string path = append_json_path("$.columns", name);
      if (!rules.is_object()) throw column_rules_not_object_error(name, path);
      reject_unknown_fields_v1(rules.as_object(), kRuleMembers, path);
    }
  }
  try {
    return read_typed(document);
  } catch (const ReaderError& error) {
    throw EngineError::contract(ErrorCode::ContractInvalidJson, "Invalid contract value: " + error.message());
  }
}

}  // namespace qv
