// Hooks into the evidence reader and the evidence hash.
#include <stdexcept>
#include <string>

#include "evidence/evidence.h"
#include "hooks.h"
#include "json/reader.h"
#include "python/json_to_python.h"
#include "receipt/evidence_reader.h"

namespace qv::test {
namespace {

// read_evidence(text, form) -> (evidence dict, hash bytes): the record read from the text ("text") or from its
// parsed value ("value"), written back in its JSON form, and its evidence hash.
PyObject* read_evidence(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 2) throw std::invalid_argument("read_evidence(text, form)");
    const std::string text = string_arg(args[0]);
    const std::string form = string_arg(args[1]);
    if (form != "text" && form != "value") throw std::invalid_argument("form must be text or value");
    const EvidenceV2 evidence = form == "text" ? read_evidence_text(text) : read_evidence_value(parse_json(text));
    const Digest32 hash = hash_evidence(evidence);
    PyObject* document = py::json_to_python(evidence_to_value(evidence));
    if (document == nullptr) return nullptr;
    return Py_BuildValue("(Ny#)", document, reinterpret_cast<const char*>(hash.data()),
                         static_cast<Py_ssize_t>(hash.size()));
  });
}
QV_TEST_HOOK("read_evidence", read_evidence);

}  // namespace
}  // namespace qv::test
