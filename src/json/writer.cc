#include "json/writer.h"

#include <utility>
#include <vector>

#include "json/canonical.h"

namespace qv {
namespace {

// One open array or object: the container and the next of its elements to write.
struct Open {
  const JsonValue* container;
  size_t index;
  JsonValue::Object::const_iterator member;
};

void append_scalar(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += value.as_bool() ? "true" : "false"; break;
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
        stack.push_back({next, 0, {}});
      } else if (next->is_object()) {
        out.push_back('{');
        stack.push_back({next, 0, next->as_object().begin()});
      } else {
        append_scalar(out, *next);
      }
      next = nullptr;
    }
    if (stack.empty()) return;
    Open& top = stack.back();
    if (top.container->is_array()) {
      const JsonValue::Array& items = top.container->as_array();
      if (top.index == items.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (top.index > 0) out.push_back(',');
      next = &items[top.index++];
    } else {
      const JsonValue::Object& members = top.container->as_object();
      if (top.member == members.end()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (top.index++ > 0) out.push_back(',');
      append_canonical_string(out, top.member->first);
      out.push_back(':');
      next = &top.member->second;
      ++top.member;
    }
  }
}

}  // namespace qv
