// `_qvtest`: hooks into the engine and the module boundary for the Python tests.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/cpu_features.h"
#include "hooks.h"
#include "python/module.h"

namespace qv::test {

// Builds the `_qvtest` extension module from a shared table of method definitions, which module
// execution walks to attach each entry as a Python function. The table is a function-local static,
// so it is constructed on the first call, whichever source file makes it. Hook bodies report
// failure by throwing inside py::guarded. They exercise error conversion, argument binding and
// work done with the interpreter lock released.
std::vector<PyMethodDef>& hook_table() {
  static std::vector<PyMethodDef> table;
  return table;
}

namespace {

using py::ErrorAlreadySet;
using py::Ref;

// raise_error(variant, *fields): builds an EngineError of the named variant and raises it through
// error_to_exception.
PyObject* raise_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs < 1) throw std::invalid_argument("raise_error needs a variant name");
    std::string variant = string_arg(args[0]);
    // A field the caller left out becomes an empty string. Index 0 is the variant name, so the
    // first field is text(1).
    auto text = [&](Py_ssize_t i) { return nargs > i ? string_arg(args[i]) : std::string(); };
    if (variant == "Contract") {
      auto code = static_cast<ErrorCode>(u64_arg(args[1]));
      std::optional<std::string> path;
      // A missing fourth argument and an explicit None both leave the path unset, which stays
      // distinct from an empty path.
      if (nargs > 3 && args[3] != Py_None) path = string_arg(args[3]);
      throw EngineError::contract(code, text(2), path);
    }
    if (variant == "ResourceLimit") {
      throw EngineError::resource_limit(text(1), u64_arg(args[2]), u64_arg(args[3]), u64_arg(args[4]));
    }
    if (variant == "Json") throw EngineError::json(text(1), nargs > 2 ? u64_arg(args[2]) : 0, nargs > 3 ? u64_arg(args[3]) : 0);
    if (variant == "Utf8") {
      std::optional<uint64_t> len;
      if (nargs > 3 && args[3] != Py_None) len = u64_arg(args[3]);
      throw EngineError::utf8(text(1), u64_arg(args[2]), len);
    }
    if (variant == "Arrow") throw EngineError::arrow(text(1));
    if (variant == "Io") throw EngineError::io(text(1));
    if (variant == "Regex") throw EngineError::regex(text(1));
    if (variant == "InvalidContract") throw EngineError::invalid_contract(text(1));
    if (variant == "Review") throw EngineError::review(text(1));
    if (variant == "MissingColumn") throw EngineError::missing_column(text(1));
    if (variant == "UnsupportedType") throw EngineError::unsupported_type(text(1));
    if (variant == "SchemaMismatch") throw EngineError::schema_mismatch(text(1));
    if (variant == "DuplicateKey") throw EngineError::duplicate_key(text(1));
    if (variant == "NoKeyColumns") throw EngineError::no_key_columns();
    if (variant == "CorruptData") throw EngineError::corrupt_data(text(1));
    if (variant == "InvalidReceipt") throw EngineError::invalid_receipt(text(1));
    if (variant == "Cancelled") throw EngineError::cancelled();
    throw std::invalid_argument("unknown variant " + variant);
  });
}
QV_TEST_HOOK("raise_error", raise_error);

// Bound values as a tuple, omitted optional parameters as the string "<omitted>".
PyObject* bound_tuple(const py::Signature& signature, PyObject* const* slots) {
  // The Ref owns the tuple until release(), so a throw partway through the loop frees it together
  // with the items already stored.
  Ref tuple = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(signature.count)));
  for (size_t i = 0; i < signature.count; ++i) {
    // A null slot marks a parameter the call omitted. An explicit None arrives as a non-null slot
    // and stays None in the result, so a test can tell the two apart.
    PyObject* item = slots[i] != nullptr ? slots[i] : Py_None;
    if (slots[i] == nullptr) {
      item = PyUnicode_FromString("<omitted>");
      if (item == nullptr) throw ErrorAlreadySet{};
    } else {
      // PyTuple_SetItem takes over one reference. The slot's object needs an extra one for that,
      // while the string created above already brings its own.
      Py_INCREF(item);
    }
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item);
  }
  return tuple.release();
}

// N comes from the length of the name array, so the signature's count and the slot array cannot
// disagree. The first `required` names must be bound and the rest may be omitted.
template <size_t N>
PyObject* bind_sample(const char* name, const char* const (&params)[N], size_t required, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    py::Signature signature{name, params, N, required};
    PyObject* slots[N];
    // bound_tuple reads all N slots and the array starts uninitialised, so it may run only once
    // this call has returned without throwing.
    py::bind_or_throw(signature, args, nargs, kwnames, slots);
    return bound_tuple(signature, slots);
  });
}

constexpr const char* kThree[] = {"a", "b", "c"};
constexpr const char* kCheckLike[] = {"source", "contract_json", "row_count_hint", "threads"};
constexpr const char* kOne[] = {"receipt_json"};

PyObject* bind_all_required(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind_sample("all_required", kThree, 3, args, nargs, kwnames);
}
QV_TEST_HOOK("bind_all_required", bind_all_required);

// With two of four names required, passing just s and c yields (s, c, "<omitted>", "<omitted>").
PyObject* bind_mixed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind_sample("mixed", kCheckLike, 2, args, nargs, kwnames);
}
QV_TEST_HOOK("bind_mixed", bind_mixed);

PyObject* bind_one(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind_sample("one", kOne, 1, args, nargs, kwnames);
}
QV_TEST_HOOK("bind_one", bind_one);

// Shares its single name with bind_one but requires none, so an empty call returns ("<omitted>",)
// where bind_one has a missing argument.
PyObject* bind_optional_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind_sample("optional_only", kOne, 0, args, nargs, kwnames);
}
QV_TEST_HOOK("bind_optional_only", bind_optional_only);

// internal_failure(): a body that breaks an invariant.
PyObject* internal_failure(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return py::guarded([&]() -> PyObject* { throw std::logic_error("broken invariant in a test body"); });
}
QV_TEST_HOOK("internal_failure", internal_failure);

// sleep_without_gil(milliseconds): native work with the interpreter lock released.
PyObject* sleep_without_gil(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    // The argument is converted before the lock is released because reading a Python object needs
    // the lock. Without an argument the sleep lasts 0 ms.
    uint64_t ms = nargs > 0 ? u64_arg(args[0]) : 0;
    py::without_gil([&] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    Py_RETURN_NONE;
  });
}
QV_TEST_HOOK("sleep_without_gil", sleep_without_gil);

// engine_error_in_native_work(): an engine error thrown while the lock is released surfaces normally.
PyObject* engine_error_without_gil(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    // The exception passes out through without_gil before guarded handles it, so the lock must be
    // held again by then for a Python exception to be set.
    py::without_gil([&] { throw EngineError::cancelled(); });
    Py_RETURN_NONE;
  });
}
QV_TEST_HOOK("engine_error_without_gil", engine_error_without_gil);

// An exec slot reports 0 or -1, while guarded deals in object pointers. The body therefore returns
// None as a success marker, which is dropped at the end, and null becomes -1.
int exec_test_module(PyObject* module) {
  PyObject* ok = py::guarded([&]() -> PyObject* {
    // Iterates by reference because each function object keeps a pointer to its PyMethodDef. The
    // table must not grow or move its elements once the functions exist.
    for (PyMethodDef& def : hook_table()) {
      Ref function = Ref::checked(PyCFunction_NewEx(&def, module, nullptr));
      if (PyObject_SetAttrString(module, def.ml_name, function.get()) < 0) throw ErrorAlreadySet{};
    }
    py::add_exception_attributes(module);
    // The shipped module reads no environment variable; only this test module lets a subprocess start on the
    // portable code of every vector path (the variable kept the name it had when it switched BLAKE3 alone), so
    // the SIMD paths can be checked against it from a clean interpreter.
    const char* forced = std::getenv("QV_BLAKE3_PORTABLE");
    // force_portable() is called only when the variable is exactly "1". If it returns false the
    // module fails to import, so a test cannot run on vector code while believing it forced the
    // portable path.
    if (forced != nullptr && std::strcmp(forced, "1") == 0 && !cpu::force_portable()) {
      throw std::logic_error("QV_BLAKE3_PORTABLE came after a vector form was chosen");
    }
    Py_RETURN_NONE;
  });
  if (ok == nullptr) return -1;
  Py_DECREF(ok);
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_test_module)},
    {0, nullptr},
};

// The definition is static because Python keeps using it after initialisation. The 0 is the size
// of the per-module state, so the module has none.
PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "_qvtest", "test-only hooks", 0, nullptr, g_slots,
                            nullptr, nullptr, nullptr};

}  // namespace
}  // namespace qv::test

// Returns the definition rather than a finished module. Python then creates the module and runs
// exec_test_module through the exec slot.
PyMODINIT_FUNC PyInit__qvtest(void) { return PyModuleDef_Init(&qv::test::g_module_def); }
