// check_partitions_arrow and check_partitions_with_evidence_arrow: a list of streams checked as the ordered
// partitions of one dataset against one contract, for one report over the whole dataset; the check with evidence
// also returns the partition manifest, always from one chained run on the calling thread.
//
// The arguments are bound and the streams imported with the interpreter lock held; the references, the
// contract-source digest, the parse, the compile against the first partition's schema and the partitioned run
// (with its worker threads, if any) run without it. Later partitions are held to the first one's schema by the run,
// before any batch is read.
#include <utility>
#include <vector>

#include "contract/contract_digest.h"
#include "contract/contract_document.h"
#include "evidence/partition_evidence_run.h"
#include "execution/partitioned_run.h"
#include "python/binder.h"
#include "python/check_call.h"
#include "python/entry.h"
#include "python/functions.h"
#include "python/json_to_python.h"
#include "python/scalar_args.h"

namespace qv::py {
namespace {

constexpr const char* kPartitionCheckParameters[] = {
    "sources",     "contract_json", "max_memory_bytes", "max_temp_bytes", "max_output_records",
    "max_samples", "threads",       "references"};

struct PartitionCheckCall {
  std::vector<arrow::StreamReader> sources;
  std::string contract_json;
  ResourceLimits limits;
  std::optional<uint64_t> threads;
  std::vector<NamedReader> references;
};

PartitionCheckCall bind_partition_check(const char* function, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  const Signature signature{function, kPartitionCheckParameters, 8, 2};
  PyObject* slots[8] = {};
  bind_or_throw(signature, args, nargs, kwnames, slots);
  const ResourceLimits defaults;
  PartitionCheckCall call{extract_sources(slots[0]), text_argument(slots[1], "contract_json", ""), defaults,
                          std::nullopt, {}};
  call.limits.max_memory_bytes = u64_argument(slots[2], "max_memory_bytes", defaults.max_memory_bytes);
  call.limits.max_temp_bytes = u64_argument(slots[3], "max_temp_bytes", defaults.max_temp_bytes);
  call.limits.max_output_records = u64_argument(slots[4], "max_output_records", defaults.max_output_records);
  call.limits.max_samples = u64_argument(slots[5], "max_samples", defaults.max_samples);
  call.threads = optional_u64_argument(slots[6], "threads");
  call.references = extract_references(slots[7]);
  return call;
}

struct PreparedPartitionCheck {
  std::vector<arrow::StreamReader> partitions;
  BoundDatasets bound;
  std::string contract_source_digest;
  CompiledPlan plan;
  RunOptions options;
};

// Everything between the binding and the run; needs no lock and touches no Python object. Takes the streams out
// of `call`, so the caller's lock-free scope releases them on every path.
PreparedPartitionCheck prepare_partition_check(PartitionCheckCall& call) {
  PreparedPartitionCheck prepared;
  prepared.partitions = std::move(call.sources);
  prepared.bound = bind_reference_datasets(std::move(call.references));
  if (prepared.partitions.empty()) throw EngineError::invalid_contract("At least one partition is required");
  prepared.contract_source_digest = digest_contract_source(call.contract_json);
  {
    const ContractDocument document = parse_contract_document(call.contract_json);
    prepared.plan = compile_contract(document, prepared.partitions.front().schema());
  }
  if (call.threads && *call.threads == 0) throw EngineError::invalid_contract("threads must be at least 1");
  prepared.options.limits = call.limits;
  prepared.options.threads = call.threads.value_or(0);
  prepared.options.keep_state_in_memory = false;
  return prepared;
}

}  // namespace

PyObject* check_partitions_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PartitionCheckCall call = bind_partition_check("check_partitions_arrow", args, nargs, kwnames);
    auto [report, digest] = without_gil([&] {
      PreparedPartitionCheck prepared = prepare_partition_check(call);
      ValidationReport run = run_partitioned_validation(std::move(prepared.partitions), prepared.plan,
                                                        prepared.options, std::move(prepared.bound));
      return std::pair{std::move(run), std::move(prepared.contract_source_digest)};
    });
    return report_to_python(report, digest);
  });
}

PyObject* check_partitions_with_evidence_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  return guarded([&] {
    PartitionCheckCall call = bind_partition_check("check_partitions_with_evidence_arrow", args, nargs, kwnames);
    JsonValue result = without_gil([&] {
      PreparedPartitionCheck prepared = prepare_partition_check(call);
      return check_partitions_with_evidence(std::move(prepared.partitions), prepared.plan, prepared.options,
                                            std::move(prepared.bound), prepared.contract_source_digest);
    });
    return json_to_python(std::move(result));
  });
}

}  // namespace qv::py
