// Hooks into the reference phases for the Python tests, which build data with pyarrow and check the results
// against Python set arithmetic and fingerprint_arrow.
//
// check_references(contract, data, references, max_samples, max_memory, max_temp, row_count_hint) -> dict
//     Compiles `contract` against the schema of `data`, binds `references` (a list of (name, stream)), and runs
//     the reference phases as a validation run does: the row-count delta counting, the reference scan, the
//     states, per-batch key collection, the reference evaluation and then the row-count deltas. Returns the
//     findings summary dict with "references" (a list of result dicts), "spill_bytes" and "exact_runs".
//     `row_count_hint` may be None. Engine errors raise as the module's exceptions.
#include <optional>
#include <stdexcept>

#include "execution/reference_scan.h"
#include "execution/reference_states.h"
#include "execution/row_count_delta.h"
#include "execution_hooks.h"
#include "hooks.h"
#include "python/stream_args.h"

namespace qv::test {
namespace {

using py::Ref;

Ref u64_object(uint64_t value) { return Ref::checked(PyLong_FromUnsignedLongLong(value)); }

Ref result_dict(const ReferenceResult& r) {
  Ref dict = Ref::checked(PyDict_New());
  set_item(dict.get(), "name", text_object(r.name));
  set_item(dict.get(), "reference", text_object(r.reference));
  set_item(dict.get(), "reference_fingerprint", text_object(r.reference_fingerprint));
  set_item(dict.get(), "reference_rows", u64_object(r.reference_rows));
  set_item(dict.get(), "reference_distinct_keys", u64_object(r.reference_distinct_keys));
  set_item(dict.get(), "checked_distinct_keys", u64_object(r.checked_distinct_keys));
  set_item(dict.get(), "missing_distinct_keys", u64_object(r.missing_distinct_keys));
  return dict;
}

PyObject* check_references(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 7) {
      throw std::invalid_argument(
          "check_references(contract, data, references, max_samples, max_memory, max_temp, row_count_hint)");
    }
    arrow::StreamReader reader = py::import_arrow_stream(args[1], "data");
    BoundDatasets bound;
    for (py::NamedReader& named : py::extract_references(args[2])) {
      bound.insert_or_assign(std::move(named.first), std::move(named.second));
    }
    ResourceLimits limits;
    limits.max_samples = u64_arg(args[3]);
    limits.max_memory_bytes = u64_arg(args[4]);
    limits.max_temp_bytes = u64_arg(args[5]);
    limits.max_output_records = 1000;
    std::optional<uint64_t> hint;
    if (args[6] != Py_None) hint = u64_arg(args[6]);
    const CompiledPlan plan = plan_for(args[0], reader);

    ReferenceOutcome outcome;
    FindingsSummary summary;
    py::without_gil([&] {
      const CancelFlag cancel;
      const ResourceAccount account = root_account(limits);
      FindingsSink sink = new_findings_sink(account, plan.max_findings, 0);
      const ReferenceRowCounts counts = count_reference_rows(plan.row_count_delta, bound, cancel);
      ReferenceStates states = build_reference_states(
          scan_reference_datasets(plan.references, bound, *reader.schema(), account, limits.max_memory_bytes,
                                  limits.max_temp_bytes, cancel),
          account, limits.max_memory_bytes, limits.max_temp_bytes, hint, cancel);
      uint64_t rows = 0;
      while (std::optional<arrow::RecordBatch> batch = reader.next()) {
        collect_reference_keys(states, *batch, rows, sink);
        throw_latched_error(sink);
        rows += static_cast<uint64_t>(batch->num_rows());
      }
      outcome = evaluate_references(std::move(states), sink.cap(), sink);
      evaluate_row_count_deltas(plan.row_count_delta, rows, counts, sink);
      throw_latched_error(sink);
      summary = finish_findings(std::move(sink));
    });

    Ref result = summary_dict(summary);
    Ref references = Ref::checked(PyList_New(0));
    for (const ReferenceResult& r : outcome.results) {
      if (PyList_Append(references.get(), result_dict(r).get()) < 0) throw py::ErrorAlreadySet{};
    }
    set_item(result.get(), "references", std::move(references));
    set_item(result.get(), "spill_bytes", u64_object(outcome.spill_bytes));
    set_item(result.get(), "exact_runs", u64_object(outcome.exact_runs));
    return result.release();
  });
}
QV_TEST_HOOK("check_references", check_references);

}  // namespace
}  // namespace qv::test
