// BoundAst: a rule bound or literal as written in the contract, typed later against its column by the plan
// compiler.
//
// A number keeps its decimal text exactly as written (0.000001, -0, 1e3, 100000000000000000000 stay so), a
// string its content; the compiler types the text, so value-equal spellings type to the same value. Pure,
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.h"

namespace qv {

struct BoundAst {
  enum class Kind : uint8_t { Number, Text };
  Kind kind = Kind::Number;
  std::string text;

  bool operator==(const BoundAst&) const = default;
};

//! null gives no bound; a number or a string gives the bound; anything else fails with
//! "data did not match any variant of untagged enum BoundAst".
std::optional<BoundAst> read_bound_ast(const JsonValue& value);

}  // namespace qv
