// Hooks into pattern compilation, for checks of the Unicode-aware rewriting against Python's own engine.
#include <stdexcept>
#include <string>

#include "hooks.h"
#include "regex/regex.h"

namespace qv::test {
namespace {

// regex_search(pattern, texts) -> list[bool]: whether the compiled pattern matches somewhere in each text; a
// refused pattern raises the engine's exception.
PyObject* regex_search(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 2) throw std::invalid_argument("regex_search(pattern, texts)");
    const auto regex = compile_regex(string_arg(args[0]));
    const Py_ssize_t count = PyList_Size(args[1]);
    if (count < 0) throw py::ErrorAlreadySet{};
    py::Ref out = py::Ref::checked(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* hit = regex->search(string_arg(PyList_GetItem(args[1], i))) ? Py_True : Py_False;
      Py_INCREF(hit);
      PyList_SetItem(out.get(), i, hit);
    }
    return out.release();
  });
}
QV_TEST_HOOK("regex_search", regex_search);

}  // namespace
}  // namespace qv::test
