// Hooks into the JSON reader, canonical JSON and the result conversion.
#include <stdexcept>
#include <string>

#include "hooks.h"
#include "json/canonical.h"
#include "json/reader.h"
#include "python/json_to_python.h"

namespace qv::test {
namespace {

std::string text_arg(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t index) {
  if (nargs <= index) throw std::invalid_argument("missing argument");
  return string_arg(args[index]);
}

// parse_json_to_python(text): the JSON text read by the engine's reader and converted like a result document.
PyObject* parse_json_to_python(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* { return py::json_to_python(parse_json(text_arg(args, nargs, 0))); });
}
QV_TEST_HOOK("parse_json_to_python", parse_json_to_python);

// json_number_to_python(text): one number value with exactly that decimal text, converted.
PyObject* json_number_to_python(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded(
      [&]() -> PyObject* { return py::json_to_python(JsonValue::number_text(text_arg(args, nargs, 0))); });
}
QV_TEST_HOOK("json_number_to_python", json_number_to_python);

// canonical_json(text) -> bytes: the canonical bytes of a JSON text.
PyObject* canonical_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    const std::string bytes = canonical_json_bytes(parse_json(text_arg(args, nargs, 0)));
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  });
}
QV_TEST_HOOK("canonical_json", canonical_json);

// digest_canonical_json(kind, text): the digest text of a JSON text under the named pair of prefix and domain
// ("report", "result", "findings" or "metrics").
PyObject* digest_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    const std::string kind = text_arg(args, nargs, 0);
    const DigestDomain* domain = kind == "report"     ? &kReportDigest
                                 : kind == "result"   ? &kResultDigest
                                 : kind == "findings" ? &kFindingsDigest
                                 : kind == "metrics"  ? &kMetricsDigest
                                                      : nullptr;
    if (domain == nullptr) throw std::invalid_argument("unknown digest kind " + kind);
    const std::string digest = digest_canonical_json(*domain, parse_json(text_arg(args, nargs, 1)));
    return PyUnicode_FromStringAndSize(digest.data(), static_cast<Py_ssize_t>(digest.size()));
  });
}
QV_TEST_HOOK("digest_canonical_json", digest_json);

// json_repeat(text, times, mode) -> int, for the benchmark: "parse" reads the text `times` times; "canonical"
// reads it once and writes its canonical bytes `times` times. Returns the size of the last canonical form (0 for
// "parse"), so that a run can be checked against another build's.
PyObject* json_repeat(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    const std::string text = text_arg(args, nargs, 0);
    if (nargs < 3) throw std::invalid_argument("missing argument");
    const size_t times = PyLong_AsSize_t(args[1]);
    if (times == static_cast<size_t>(-1) && PyErr_Occurred()) throw py::ErrorAlreadySet{};
    const std::string mode = text_arg(args, nargs, 2);
    size_t size = 0;
    if (mode == "parse") {
      for (size_t i = 0; i < times; ++i) size += parse_json(text).is_null() ? 1 : 0;
    } else if (mode == "canonical") {
      const JsonValue value = parse_json(text);
      for (size_t i = 0; i < times; ++i) size = canonical_json_bytes(value).size();
    } else {
      throw std::invalid_argument("unknown mode " + mode);
    }
    return PyLong_FromSize_t(size);
  });
}
QV_TEST_HOOK("json_repeat", json_repeat);

}  // namespace
}  // namespace qv::test
