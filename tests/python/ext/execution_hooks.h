// Conversions shared by the execution hooks: texts, dict members, a findings summary and a compiled contract.
#pragma once

#include <string_view>

#include "arrow/stream_reader.h"
#include "contract/contract_document.h"
#include "execution/findings_sink.h"
#include "hooks.h"
#include "plan/compiled_plan.h"

namespace qv::test {

inline py::Ref text_object(std::string_view text) {
  return py::Ref::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

inline void set_item(PyObject* dict, const char* key, py::Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw py::ErrorAlreadySet{};
}

//! {"findings": [(rule, column, row, message)], "violation_count", "truncated"}
inline py::Ref summary_dict(const FindingsSummary& summary) {
  py::Ref findings = py::Ref::checked(PyList_New(0));
  for (const Finding& f : summary.findings) {
    py::Ref row = f.row ? py::Ref::checked(PyLong_FromUnsignedLongLong(*f.row)) : py::Ref::borrowed(Py_None);
    py::Ref item = py::Ref::checked(PyTuple_Pack(4, text_object(f.rule).get(), text_object(f.column).get(),
                                                 row.get(), text_object(f.message).get()));
    if (PyList_Append(findings.get(), item.get()) < 0) throw py::ErrorAlreadySet{};
  }
  py::Ref result = py::Ref::checked(PyDict_New());
  set_item(result.get(), "findings", std::move(findings));
  set_item(result.get(), "violation_count", py::Ref::checked(PyLong_FromUnsignedLongLong(summary.violation_count)));
  set_item(result.get(), "truncated", py::Ref::checked(PyBool_FromLong(summary.truncated)));
  return result;
}

//! The contract text `contract` compiled against the schema of `reader`.
inline CompiledPlan plan_for(PyObject* contract, const arrow::StreamReader& reader) {
  return compile_contract(parse_contract_document(string_arg(contract)), reader.schema());
}

}  // namespace qv::test
