#include "python/scalar_args.h"

#include "python/stream_args.h"

namespace qv::py {
namespace {

[[noreturn]] void refuse_type(PyObject* object, const char* parameter, const char* expected) {
  Ref type_name = Ref::checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", type_name.get(), expected);
  add_parameter_note(parameter);
  throw ErrorAlreadySet{};
}

std::string utf8_text(PyObject* object, const char* parameter) {
  if (!PyUnicode_Check(object)) refuse_type(object, parameter, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) {
    add_parameter_note(parameter);
    throw ErrorAlreadySet{};
  }
  return std::string(text, static_cast<size_t>(size));
}

uint64_t u64_value(PyObject* object, const char* parameter) {
  if (!PyLong_Check(object)) refuse_type(object, parameter, "int");
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    add_parameter_note(parameter);
    throw ErrorAlreadySet{};
  }
  return static_cast<uint64_t>(value);
}

}  // namespace

std::string text_argument(PyObject* object, const char* parameter, const char* fallback) {
  if (object == nullptr) return fallback;
  return utf8_text(object, parameter);
}

std::optional<std::string> optional_text_argument(PyObject* object, const char* parameter) {
  if (object == nullptr || object == Py_None) return std::nullopt;
  return utf8_text(object, parameter);
}

uint64_t u64_argument(PyObject* object, const char* parameter, uint64_t fallback) {
  if (object == nullptr) return fallback;
  return u64_value(object, parameter);
}

std::optional<uint64_t> optional_u64_argument(PyObject* object, const char* parameter) {
  if (object == nullptr || object == Py_None) return std::nullopt;
  return u64_value(object, parameter);
}

}  // namespace qv::py
