// Helpers for the contract document tests: the EngineError of a contract text, compared whole.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "contract/contract_document.h"

namespace qv::test {

//! A contract text with the given version tag and further members (a JSON member list, possibly empty).
inline std::string contract_text(std::string_view tag, std::string_view members) {
  std::string out = "{\"version\": \"" + std::string(tag) + "\"";
  if (!members.empty()) out += ", " + std::string(members);
  return out + "}";
}

struct ContractErrorCase {
  std::string text;
  ErrorCode code;
  std::string message;
  const char* path;  //!< nullptr: no path
};

inline void expect_contract_error(const ContractErrorCase& c) {
  SCOPED_TRACE(c.text);
  try {
    (void)parse_contract_document(c.text);
    ADD_FAILURE() << "the contract was accepted";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.variant(), ErrorVariant::Contract);
    EXPECT_EQ(code_text(error.code()), std::string(code_text(c.code)));
    EXPECT_EQ(error_message(error), c.message);
    if (c.path == nullptr) {
      EXPECT_FALSE(error.path().has_value()) << *error.path();
    } else {
      EXPECT_EQ(error.path().value_or("<none>"), c.path);
    }
  }
}

template <size_t N>
void expect_contract_errors(const ContractErrorCase (&cases)[N]) {
  for (const ContractErrorCase& c : cases) expect_contract_error(c);
}

}  // namespace qv::test
