// Hooks into the dataset-rule state and its evaluation for the Python tests.
//
// rule_run(source, contract_json, max_memory_bytes=None, max_temp_bytes=None, max_samples=None,
//          keep_state_in_memory=False, row_count_hint=None, max_findings=None) -> dict
//     Compiles the contract against the stream's schema and runs only the dataset rules: the state is built,
//     every batch folded in, and the state evaluated at the end of the data. Returns {"findings": [(rule,
//     column, row, message)], "violation_count", "truncated", "spill_bytes", "exact_runs"}. Engine errors
//     raise as the module's exceptions; a latched findings refusal is raised after the step that latched it.
//     `max_findings` overrides the plan's cap on retained findings.
#include <optional>
#include <stdexcept>

#include "execution/dataset_evaluation.h"
#include "execution/dataset_state.h"
#include "execution_hooks.h"
#include "hooks.h"
#include "python/stream_args.h"

namespace qv::test {
namespace {

using py::Ref;

constexpr const char* kRuleRunParams[] = {"source",          "contract_json",        "max_memory_bytes",
                                          "max_temp_bytes",  "max_samples",          "keep_state_in_memory",
                                          "row_count_hint",  "max_findings"};

std::optional<uint64_t> optional_u64(PyObject* slot) {
  if (slot == nullptr || slot == Py_None) return std::nullopt;
  return u64_arg(slot);
}

PyObject* rule_run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    const py::Signature signature{"rule_run", kRuleRunParams, std::size(kRuleRunParams), 2};
    PyObject* slots[std::size(kRuleRunParams)];
    py::bind_or_throw(signature, args, nargs, kwnames, slots);
    arrow::StreamReader reader = py::import_arrow_stream(slots[0], "source");
    CompiledPlan plan = plan_for(slots[1], reader);
    ResourceLimits limits;
    if (auto v = optional_u64(slots[2])) limits.max_memory_bytes = *v;
    if (auto v = optional_u64(slots[3])) limits.max_temp_bytes = *v;
    if (auto v = optional_u64(slots[4])) limits.max_samples = *v;
    const bool in_memory = slots[5] != nullptr && PyObject_IsTrue(slots[5]) == 1;
    const std::optional<uint64_t> hint = optional_u64(slots[6]);
    if (auto v = optional_u64(slots[7])) plan.max_findings = *v;

    FindingsSummary summary;
    DatasetTotals totals;
    py::without_gil([&] {
      const ResourceAccount account = root_account(limits);
      FindingsSink sink = new_findings_sink(account, plan.max_findings, plan.column_kernels.size());
      const CancelFlag cancel;
      DatasetState state = build_dataset_state(plan, account, hint, cancel, in_memory);
      uint64_t rows = 0;
      while (std::optional<arrow::RecordBatch> batch = reader.next()) {
        update_dataset_state(state, *batch, rows, sink);
        throw_latched_error(sink);
        rows += static_cast<uint64_t>(batch->num_rows());
      }
      totals = evaluate_dataset_state(std::move(state), rows, sink);
      throw_latched_error(sink);
      summary = finish_findings(std::move(sink));
    });
    Ref result = summary_dict(summary);
    set_item(result.get(), "spill_bytes", Ref::checked(PyLong_FromUnsignedLongLong(totals.spill_bytes)));
    set_item(result.get(), "exact_runs", Ref::checked(PyLong_FromUnsignedLongLong(totals.exact_runs)));
    return result.release();
  });
}
QV_TEST_HOOK("rule_run", rule_run);

}  // namespace
}  // namespace qv::test
