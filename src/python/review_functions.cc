// review_html_json and review_markdown_json: the offline review page and the CI summary of a finished check.
//
// Both keep the interpreter lock for the whole call: rendering is a single pass over documents already in
// memory, and keeping the lock lets the arguments stay borrowed. Arguments are taken in signature order; the
// first that cannot be extracted ends the call before anything is read.
#include <optional>
#include <string>
#include <vector>

#include "python/binder.h"
#include "python/entry.h"
#include "python/functions.h"
#include "python/scalar_args.h"
#include "python/stream_args.h"
#include "review/render_review.h"

namespace qv::py {
namespace {

PyObject* to_python_text(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace

PyObject* review_html_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParameters[] = {"report_json", "evidence_json", "contract_json", "label",
                                                  "column_names"};
    const Signature signature{"review_html_json", kParameters, 5, 5};
    PyObject* slots[5] = {};
    bind_or_throw(signature, args, nargs, kwnames, slots);
    const std::string report = text_argument(slots[0], kParameters[0], "");
    const std::string evidence = text_argument(slots[1], kParameters[1], "");
    const std::string contract = text_argument(slots[2], kParameters[2], "");
    const std::string label = text_argument(slots[3], kParameters[3], "");
    const std::vector<std::string> column_names = extract_text_list(slots[4], kParameters[4]);
    return to_python_text(render_review(report, evidence, std::optional<std::string_view>(contract), label, column_names));
  });
}

PyObject* review_markdown_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParameters[] = {"report_json", "evidence_json", "label", "column_names"};
    const Signature signature{"review_markdown_json", kParameters, 4, 4};
    PyObject* slots[4] = {};
    bind_or_throw(signature, args, nargs, kwnames, slots);
    const std::string report = text_argument(slots[0], kParameters[0], "");
    const std::string evidence = text_argument(slots[1], kParameters[1], "");
    const std::string label = text_argument(slots[2], kParameters[2], "");
    const std::vector<std::string> column_names = extract_text_list(slots[3], kParameters[3]);
    return to_python_text(render_review(report, evidence, std::nullopt, label, column_names));
  });
}

}  // namespace qv::py
