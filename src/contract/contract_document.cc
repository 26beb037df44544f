/*
 * Takes a contract text through JSON parsing and a version switch to one of two typed readers.
 * Parsing and reading are separate steps, so a caller that also needs the raw value can run them
 * itself and keep the value.
 */
#include "contract/contract_document.h"

#include "contract/contract_enums.h"
#include "contract/contract_errors.h"
#include "json/reader.h"

namespace qv {

JsonValue parse_contract_json(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const EngineError& error) {
    if (error.variant() != ErrorVariant::Json) throw;
    throw EngineError::contract(ErrorCode::ContractInvalidJson, "Invalid contract JSON: " + error_message(error));
  }
}

ContractDocument read_contract_document(const JsonValue& document) {
  // Only an object is searched, so a top-level array, a missing version and a numeric version all
  // end in the same error at $.version.
  const JsonValue* version = document.is_object() ? document.find("version") : nullptr;
  if (version == nullptr || !version->is_string()) {
    throw contract_json_error(
        "Contract version must be a string: use \"quorvalent.contract.v1\" or \"quorvalent.contract.v2\" (not a "
        "number)",
        "$.version");
  }
  const std::string_view tag = version->as_string();
  if (tag == kContractV2Tag) return {read_contract_v2(document)};
  if (tag != kContractV1Tag) throw contract_json_error("Unsupported contract version `" + std::string(tag) + "`", "$.version");
  return {read_contract_v1(document)};
}

ContractDocument parse_contract_document(std::string_view text) {
  return read_contract_document(parse_contract_json(text));
}

}  // namespace qv
