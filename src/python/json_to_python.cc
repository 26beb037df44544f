#include "python/json_to_python.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "text/decimal_double.h"

namespace qv::py {
namespace {

Ref new_str(std::string_view text) {
  return Ref::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// An int for a signed or unsigned 64-bit integer text, a float for a finite double, else the orderly failure.
Ref number_to_python(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (all_digits) {
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error == std::errc() && end == digits.data() + digits.size()) {
      constexpr uint64_t kI64Max = 9223372036854775807u;
      if (negative && magnitude <= kI64Max + 1) {
        // -(magnitude) without overflowing: -2^63 is the one value whose magnitude exceeds INT64_MAX.
        const int64_t value = magnitude == kI64Max + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
        return Ref::checked(PyLong_FromLongLong(value));
      }
      if (!negative) return Ref::checked(PyLong_FromUnsignedLongLong(magnitude));
    }
  }
  std::optional<double> value = parse_decimal_double(text);
  if (!value || !std::isfinite(*value)) {
    throw EngineError::invalid_contract("serialized result contains an unsupported JSON number");
  }
  return Ref::checked(PyFloat_FromDouble(*value));
}

// An open array or object: the container, the next of its elements or members, and what has been converted.
struct Frame {
  const JsonValue* container = nullptr;
  size_t next = 0;
  std::vector<Ref> converted;  // arrays: the elements, in order
  Ref dict;                    // objects
};

}  // namespace

PyObject* json_to_python(JsonValue root) {
  std::vector<Frame> stack;
  // Converts a scalar at once; a container becomes a frame and yields no object yet.
  auto start = [&](const JsonValue& value) -> Ref {
    switch (value.kind()) {
      case JsonValue::Kind::Null: return Ref::borrowed(Py_None);
      case JsonValue::Kind::Bool: return Ref::borrowed(value.as_bool() ? Py_True : Py_False);
      case JsonValue::Kind::Number: return number_to_python(value.number_text());
      case JsonValue::Kind::String: return new_str(value.as_string());
      case JsonValue::Kind::Array: {
        Frame frame;
        frame.container = &value;
        frame.converted.reserve(value.as_array().size());
        stack.push_back(std::move(frame));
        return Ref();
      }
      case JsonValue::Kind::Object: {
        Frame frame;
        frame.container = &value;
        frame.dict = Ref::checked(PyDict_New());
        stack.push_back(std::move(frame));
        return Ref();
      }
    }
    return Ref();
  };

  Ref done = start(root);
  for (;;) {
    if (done) {
      if (stack.empty()) return done.release();
      Frame& top = stack.back();
      if (top.container->is_array()) {
        top.converted.push_back(std::move(done));
      } else {
        Ref key = new_str(top.container->as_object()[top.next - 1].name());
        if (PyDict_SetItem(top.dict.get(), key.get(), done.get()) < 0) throw ErrorAlreadySet{};
        done = Ref();
      }
    }
    Frame& top = stack.back();
    const JsonValue& container = *top.container;
    if (container.is_array() && top.next < container.as_array().size()) {
      done = start(container.as_array()[top.next++]);  // may grow the stack: `top` is not used after this
    } else if (container.is_object() && top.next < container.as_object().size()) {
      done = start(container.as_object()[top.next++].value());
    } else if (container.is_array()) {
      Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(top.converted.size())));
      for (size_t i = 0; i < top.converted.size(); ++i) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), top.converted[i].release());  // steals
      }
      stack.pop_back();
      done = std::move(list);
    } else {
      done = std::move(top.dict);
      stack.pop_back();
    }
  }
}

}  // namespace qv::py
