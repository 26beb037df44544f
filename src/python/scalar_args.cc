/*
 * Turns one bound slot into a native value: a null slot yields the default, and otherwise the C
 * API converts the object, in most readers after a type check. Failures end in `fail`, which needs
 * the Python error to be set already, because it adds the parameter note to that error and then
 * throws. The optional readers deal with null and None themselves before delegating, so the
 * default they pass on is never used.
 */
#include "python/scalar_args.h"

#include "python/stream_args.h"

namespace qv::py {
namespace {

[[noreturn]] void fail(const char* parameter) {
  add_parameter_note(parameter);
  throw ErrorAlreadySet{};
}

// Raises TypeError "'<type>' object <what>" for the object's type.
[[noreturn]] void wrong_type(PyObject* object, const char* what, const char* parameter) {
  Ref type_name = Ref::checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  PyErr_Format(PyExc_TypeError, "'%U' object %s", type_name.get(), what);
  fail(parameter);
}

}  // namespace

std::string text_argument(PyObject* object, const char* parameter, std::string_view default_value) {
  if (object == nullptr) return std::string(default_value);
  if (!PyUnicode_Check(object)) wrong_type(object, "is not an instance of 'str'", parameter);
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, hence the copy below, whose explicit size keeps embedded
  // NULs. A str with lone surrogates has no UTF-8 form and fails here.
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) fail(parameter);
  return std::string(text, static_cast<size_t>(size));
}

std::optional<std::string> optional_text_argument(PyObject* object, const char* parameter) {
  if (object == nullptr || object == Py_None) return std::nullopt;
  return text_argument(object, parameter, "");
}

uint64_t u64_argument(PyObject* object, const char* parameter, uint64_t default_value) {
  if (object == nullptr) return default_value;
  if (!PyLong_Check(object)) wrong_type(object, "cannot be interpreted as an integer", parameter);
  // OverflowError "can't convert negative int to unsigned" or "int too big to convert" from the interpreter.
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  // The error marker equals 2^64 - 1, which is also a valid argument, so only the error indicator
  // tells the two apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) fail(parameter);
  return value;
}

std::optional<uint64_t> optional_u64_argument(PyObject* object, const char* parameter) {
  if (object == nullptr || object == Py_None) return std::nullopt;
  return u64_argument(object, parameter, 0);
}

bool bool_argument(PyObject* object, const char* parameter, bool default_value) {
  if (object == nullptr) return default_value;
  if (!PyBool_Check(object)) wrong_type(object, "is not an instance of 'bool'", parameter);
  return object == Py_True;
}

double float_argument(PyObject* object, const char* parameter, double default_value) {
  if (object == nullptr) return default_value;
  const double value = PyFloat_AsDouble(object);
  // -1.0 is both a legal value and the error marker, so the indicator decides.
  if (value == -1.0 && PyErr_Occurred() != nullptr) fail(parameter);
  return value;
}

}  // namespace qv::py
