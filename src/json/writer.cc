/*
 * Writes a JsonValue tree as text in one loop. A pass first writes the pending value, a scalar
 * whole or a container's opening bracket, then the innermost open container names its next child
 * or closes. The tree must stay unchanged meanwhile, since the stack points into it.
 */
#include "json/writer.h"

#include <utility>
#include <vector>

#include "json/canonical.h"

namespace qv {
namespace {

// One open array or object: the container and the next of its elements or members to write.
struct Open {
  const JsonValue* container;
  size_t index;
};

void append_scalar(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += value.as_bool() ? "true" : "false"; break;
    // Only the exact text -0 is replaced; -0.0 keeps its text.
    case JsonValue::Kind::Number: out += value.number_text() == "-0" ? std::string_view("0") : value.number_text(); break;
    case JsonValue::Kind::String: append_canonical_string(out, value.as_string()); break;
    default: break;
  }
}

}  // namespace

void append_json_text(std::string& out, const JsonValue& value) {
  std::vector<Open> stack;
  const JsonValue* next = &value;
  for (;;) {
    if (next != nullptr) {
      if (next->is_array()) {
        out.push_back('[');
        stack.push_back({next, 0});
      } else if (next->is_object()) {
        out.push_back('{');
        stack.push_back({next, 0});
      } else {
        append_scalar(out, *next);
      }
      // Without this, the pass after a closing bracket would write the same value again.
      next = nullptr;
    }
    if (stack.empty()) return;
    Open& top = stack.back();
    if (top.container->is_array()) {
      const JsonValue::Items items = top.container->as_array();
      // An empty array closes in the pass that opened it, as 0 == 0, giving [].
      if (top.index == items.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (top.index > 0) out.push_back(',');
      // Advanced before the child is written, so the array resumes behind it: in [[1],2] the index
      // is already 1 when [1] closes.
      next = &items[top.index++];
    } else {
      const JsonMembers members = top.container->as_object();
      if (top.index == members.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (top.index > 0) out.push_back(',');
      const JsonMember& member = members[top.index++];
      append_canonical_string(out, member.name());
      out.push_back(':');
      next = &member.value();
    }
  }
}

}  // namespace qv
