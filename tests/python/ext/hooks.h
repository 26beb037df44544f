// Registration of test-only hooks into the `_qvtest` module.
//
// Each hook file registers its functions with a static QV_TEST_HOOK; the module's execution slot adds every
// registered function. The module is built only for the tests and never installed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "python/binder.h"
#include "python/entry.h"
#include "python/py.h"

namespace qv::test {

std::vector<PyMethodDef>& hook_table();

//! The UTF-8 text of a str argument; throws ErrorAlreadySet when it is not a str.
inline std::string string_arg(PyObject* object) {
  Py_ssize_t size = 0;
  if (PyBytes_Check(object)) {  // bytes that need not be UTF-8
    char* data = nullptr;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0) throw py::ErrorAlreadySet{};
    return std::string(data, static_cast<size_t>(size));
  }
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) throw py::ErrorAlreadySet{};
  return std::string(text, static_cast<size_t>(size));
}

//! The value of a non-negative int argument; throws ErrorAlreadySet when it is not one or does not fit 64 bits.
inline uint64_t u64_arg(PyObject* object) {
  unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::ErrorAlreadySet{};
  return value;
}

struct HookRegistrar {
  explicit HookRegistrar(PyMethodDef def) { hook_table().push_back(def); }
};

#define QV_TEST_CONCAT_INNER(a, b) a##b
#define QV_TEST_CONCAT(a, b) QV_TEST_CONCAT_INNER(a, b)
//! Registers a FASTCALL | KEYWORDS hook.
#define QV_TEST_HOOK(name, function)                                                               \
  static ::qv::test::HookRegistrar QV_TEST_CONCAT(qv_hook_, __LINE__)(PyMethodDef{                 \
      name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),                 \
      METH_FASTCALL | METH_KEYWORDS, nullptr})

}  // namespace qv::test
