// BoundAst: a rule bound or literal as written in the contract, typed later against its column by the plan
// compiler.
//
// A number keeps its value and, with two exceptions, its text: the number is classified as in the buffered form
// (reader_messages.h), so an integer keeps its decimal text (-0 becomes 0), a double whose text is its short form
// keeps it, one written in positional form takes the short form (0.000001 becomes 1e-6, 1000000000000000000000
// becomes 1e21), and every other number (1.50, 1e3, 18446744073709551616) keeps its exact text. A string is held
// as written. Pure, thread-safe.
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
