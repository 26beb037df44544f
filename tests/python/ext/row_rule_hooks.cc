// Hooks into the row rules for the Python tests, which build their data with pyarrow and check the outcomes
// against Python's own comparisons.
//
// run_row_rules(contract, data, max_samples) -> dict
//     Compiles `contract` against the schema of the Arrow stream `data` and runs every row rule on every batch
//     in plan order, rows numbered across batches; returns {"findings": [(rule, column, row, message)],
//     "violation_count", "truncated"}. Engine errors raise as the module's exceptions.
// select_condition_rows(compare, data) -> [[index, ...] per batch]
//     The comparison text `compare` compiled against the stream's schema, and the rows it selects in each batch.
// compare_bytes(left, right, op) -> bool: two bytes objects by the operator named "eq" ... "gte".
#include <stdexcept>
#include <vector>

#include "contract/row_rules.h"
#include "execution/row_rules.h"
#include "execution_hooks.h"
#include "json/reader.h"
#include "execution/compare_kernels.h"
#include "python/stream_args.h"

namespace qv::test {
namespace {

using py::Ref;

std::vector<arrow::ArrayView> batch_columns(const arrow::RecordBatch& batch) {
  std::vector<arrow::ArrayView> columns;
  for (int64_t k = 0; k < batch.num_columns(); ++k) columns.push_back(batch.column(k));
  return columns;
}

PyObject* run_row_rules(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 3) throw std::invalid_argument("run_row_rules(contract, data, max_samples)");
    arrow::StreamReader reader = py::import_arrow_stream(args[1], "data");
    ResourceLimits limits;
    limits.max_samples = u64_arg(args[2]);
    const CompiledPlan plan = plan_for(args[0], reader);
    FindingsSink sink = new_findings_sink(root_account(limits), plan.max_findings, 0);
    uint64_t row_offset = 0;
    while (std::optional<arrow::RecordBatch> batch = reader.next()) {
      const std::vector<arrow::ArrayView> columns = batch_columns(*batch);
      for (const CompiledRowRule& rule : plan.row_rules) {
        run_row_rule(rule, columns, row_offset, sink);
        throw_latched_error(sink);
      }
      row_offset += static_cast<uint64_t>(batch->num_rows());
    }
    return summary_dict(finish_findings(std::move(sink))).release();
  });
}
QV_TEST_HOOK("run_row_rules", run_row_rules);

PyObject* select_condition_rows_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 2) throw std::invalid_argument("select_condition_rows(compare, data)");
    arrow::StreamReader reader = py::import_arrow_stream(args[1], "data");
    const CompiledCompare compare =
        compile_relational_compare(read_compare_ast(parse_json(string_arg(args[0]))), reader.schema(), "$");
    Ref batches = Ref::checked(PyList_New(0));
    while (std::optional<arrow::RecordBatch> batch = reader.next()) {
      std::vector<uint64_t> selected;
      select_condition_rows(compare, batch_columns(*batch), selected);
      Ref rows = Ref::checked(PyList_New(0));
      for (uint64_t row : selected) {
        Ref item = Ref::checked(PyLong_FromUnsignedLongLong(row));
        if (PyList_Append(rows.get(), item.get()) < 0) throw py::ErrorAlreadySet{};
      }
      if (PyList_Append(batches.get(), rows.get()) < 0) throw py::ErrorAlreadySet{};
    }
    return batches.release();
  });
}
QV_TEST_HOOK("select_condition_rows", select_condition_rows_hook);

std::string_view bytes_arg(PyObject* object) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) throw py::ErrorAlreadySet{};
  return {data, static_cast<size_t>(size)};
}

PyObject* compare_bytes_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 3) throw std::invalid_argument("compare_bytes(left, right, op)");
    const std::string op = string_arg(args[2]);
    const char* const names[] = {"eq", "ne", "lt", "lte", "gt", "gte"};
    for (int k = 0; k < 6; ++k) {
      if (op == names[k]) {
        return PyBool_FromLong(compare_bytes(bytes_arg(args[0]), bytes_arg(args[1]), static_cast<CompareOp>(k)));
      }
    }
    throw std::invalid_argument("unknown operator " + op);
  });
}
QV_TEST_HOOK("compare_bytes", compare_bytes_hook);

}  // namespace
}  // namespace qv::test
