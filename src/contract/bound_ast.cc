/*
 * Maps a JSON value to an optional bound by testing its kind, copying the text so the result owns
 * its characters.
 */
#include "contract/bound_ast.h"

#include "contract/reader_messages.h"

namespace qv {

std::optional<BoundAst> read_bound_ast(const JsonValue& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) return BoundAst{BoundAst::Kind::Number, std::string(value.number_text())};
  if (value.is_string()) return BoundAst{BoundAst::Kind::Text, std::string(value.as_string())};
  reader_fail(untagged_message("BoundAst"));
}

}  // namespace qv
