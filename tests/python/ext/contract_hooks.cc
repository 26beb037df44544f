// Hooks into the contract readers.
#include <stdexcept>
#include <string>

#include "contract/contract_digest.h"
#include "hooks.h"

namespace qv::test {
namespace {

// digest_contract_source(text) -> str: the contract-source digest text of a contract text.
PyObject* digest_contract_source_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs < 1) throw std::invalid_argument("digest_contract_source needs a contract text");
    const std::string digest = digest_contract_source(string_arg(args[0]));
    return PyUnicode_FromStringAndSize(digest.data(), static_cast<Py_ssize_t>(digest.size()));
  });
}
QV_TEST_HOOK("digest_contract_source", digest_contract_source_hook);

}  // namespace
}  // namespace qv::test
