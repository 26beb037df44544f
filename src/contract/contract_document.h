// parse_contract_document: the one entry from a caller's contract text to a typed contract.
//
// The text is parsed as JSON ("Invalid contract JSON: {}" with the reader's positioned message), the version is
// decided from the member `version` alone (a string compared byte for byte with the two tags), and the document
// is read by the reader of its version. Every refusal is an EngineError of the contract variant with its code and,
// where the fault has a place, a JSON path. Nothing survives the call; thread-safe.
#pragma once

#include <string_view>
#include <variant>

#include "contract/contract_v1.h"
#include "contract/contract_v2.h"
#include "json/value.h"

namespace qv {

struct ContractDocument {
  std::variant<ContractAst, ContractAstV2> value;

  bool is_v1() const { return std::holds_alternative<ContractAst>(value); }
  bool is_v2() const { return std::holds_alternative<ContractAstV2>(value); }
  const ContractAst& v1() const { return std::get<ContractAst>(value); }
  const ContractAstV2& v2() const { return std::get<ContractAstV2>(value); }
};

//! Parses and reads a contract text.
ContractDocument parse_contract_document(std::string_view text);

//! The version decision on an already parsed value; `document` is read, not consumed.
ContractDocument read_contract_document(const JsonValue& document);

//! The contract text parsed as JSON, refused as "Invalid contract JSON: {}" (code ContractInvalidJson, no path).
JsonValue parse_contract_json(std::string_view text);

}  // namespace qv
