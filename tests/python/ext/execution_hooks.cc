// Hooks into rule execution for the Python tests, which build their data with pyarrow and check the outcome
// against Python's own arithmetic and string semantics.
//
// run_column_kernels(contract, data, max_samples, max_memory) -> dict
//     Compiles `contract` against the schema of the Arrow stream `data`, runs every column kernel on every
//     batch (unique columns into in-memory exact stores) and returns {"findings": [(rule, column, row, message)],
//     "violation_count", "truncated", "stores": {column: (distinct, duplicates, [(first_row, duplicate_row)])}}.
//     Engine errors raise as the module's exceptions, latched findings errors after the kernel that recorded them.
// positional_double(x) -> str
// i128_text(high, low) -> str: the signed 128-bit value whose two's-complement halves are high and low.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "distinct/store.h"
#include "execution/column_kernels.h"
#include "execution/findings_sink.h"
#include "execution/unique_store.h"
#include "execution_hooks.h"
#include "hooks.h"
#include "python/stream_args.h"
#include "text/integer_text.h"
#include "text/short_double.h"

namespace qv::test {
namespace {

using py::ErrorAlreadySet;
using py::Ref;

struct KernelRun {
  FindingsSummary summary;
  std::vector<std::pair<std::string, ExactSummary>> stores;
};

KernelRun run_kernels(PyObject* contract, arrow::StreamReader& reader, const ResourceLimits& limits) {
  const CompiledPlan plan = plan_for(contract, reader);
  const ResourceAccount account = root_account(limits);
  FindingsSink sink = new_findings_sink(account, plan.max_findings, plan.column_kernels.size());
  std::vector<std::optional<ExactStore>> stores;
  for (const ColumnKernel& kernel : plan.column_kernels) {
    if (!kernel.unique) {
      stores.emplace_back();
      continue;
    }
    stores.emplace_back(new_exact_store(exact_value_kind_of(kernel.kind),
                                        child_account(account, limits.max_memory_bytes, limits.max_temp_bytes),
                                        std::nullopt, std::nullopt, CancelFlag()));
  }
  uint64_t row_offset = 0;
  while (std::optional<arrow::RecordBatch> batch = reader.next()) {
    for (size_t k = 0; k < plan.column_kernels.size(); ++k) {
      const ColumnKernel& kernel = plan.column_kernels[k];
      const arrow::ArrayView column = batch->column(static_cast<int64_t>(kernel.index));
      sink.add_evaluated(k, static_cast<uint64_t>(column.length() - column.null_count()));
      run_column_kernel(kernel, column, row_offset, sink, stores[k] ? &*stores[k] : nullptr);
      throw_latched_error(sink);
    }
    row_offset += static_cast<uint64_t>(batch->num_rows());
  }
  KernelRun run;
  for (size_t k = 0; k < stores.size(); ++k) {
    if (stores[k]) run.stores.emplace_back(plan.column_kernels[k].field->name, finish_exact_store(std::move(*stores[k])));
  }
  run.summary = finish_findings(std::move(sink));
  return run;
}

PyObject* run_column_kernels(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 4) throw std::invalid_argument("run_column_kernels(contract, data, max_samples, max_memory)");
    arrow::StreamReader reader = py::import_arrow_stream(args[1], "data");
    ResourceLimits limits;
    limits.max_samples = u64_arg(args[2]);
    limits.max_memory_bytes = u64_arg(args[3]);
    const KernelRun run = run_kernels(args[0], reader, limits);

    Ref result = summary_dict(run.summary);
    Ref stores = Ref::checked(PyDict_New());
    for (const auto& [column, summary] : run.stores) {
      Ref samples = Ref::checked(PyList_New(0));
      for (const ExactSummary::Sample& s : summary.duplicate_samples) {
        Ref pair = Ref::checked(Py_BuildValue("(KK)", static_cast<unsigned long long>(s.first_row),
                                              static_cast<unsigned long long>(s.duplicate_row)));
        if (PyList_Append(samples.get(), pair.get()) < 0) throw ErrorAlreadySet{};
      }
      Ref entry = Ref::checked(Py_BuildValue("(KKO)", static_cast<unsigned long long>(summary.distinct_count),
                                             static_cast<unsigned long long>(summary.duplicate_count), samples.get()));
      if (PyDict_SetItem(stores.get(), text_object(column).get(), entry.get()) < 0) throw ErrorAlreadySet{};
    }
    set_item(result.get(), "stores", std::move(stores));
    return result.release();
  });
}
QV_TEST_HOOK("run_column_kernels", run_column_kernels);

PyObject* positional_double_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 1) throw std::invalid_argument("positional_double(x)");
    const double value = PyFloat_AsDouble(args[0]);
    if (value == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return text_object(positional_double(value)).release();
  });
}
QV_TEST_HOOK("positional_double", positional_double_hook);

PyObject* i128_text_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 2) throw std::invalid_argument("i128_text(high, low)");
    const unsigned __int128 bits = (static_cast<unsigned __int128>(u64_arg(args[0])) << 64) | u64_arg(args[1]);
    return text_object(i128_text(static_cast<__int128>(bits))).release();
  });
}
QV_TEST_HOOK("i128_text", i128_text_hook);

}  // namespace
}  // namespace qv::test
