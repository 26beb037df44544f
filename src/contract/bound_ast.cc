#include "contract/bound_ast.h"

#include "contract/reader_messages.h"
#include "text/short_double.h"

namespace qv {

std::optional<BoundAst> read_bound_ast(const JsonValue& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) {
    NumberForm form = classify_number(value.number_text());
    switch (form.kind) {
      case NumberForm::Kind::Unsigned: return BoundAst{BoundAst::Kind::Number, std::to_string(form.unsigned_value)};
      case NumberForm::Kind::Signed: return BoundAst{BoundAst::Kind::Number, std::to_string(form.signed_value)};
      case NumberForm::Kind::Double: return BoundAst{BoundAst::Kind::Number, short_double(form.double_value)};
      case NumberForm::Kind::Exact: break;
    }
    return BoundAst{BoundAst::Kind::Number, value.number_text()};
  }
  if (value.is_string()) return BoundAst{BoundAst::Kind::Text, value.as_string()};
  reader_fail(untagged_message("BoundAst"));
}

}  // namespace qv
